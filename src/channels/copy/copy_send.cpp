#include "channels/copy/copy_send.h"

#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "mtproto/errors.h"

namespace qv::channels::copy {

mtproto::Task<mtproto::Message>
copy_message_by_reference(mtproto::Client& client, mtproto::InputPeer destination, const mtproto::Message& source)
{
    if (!source.document() && !source.photo())
        throw std::invalid_argument("il messaggio non ha un documento o una foto da copiare");
    const mtproto::MediaRef media = mtproto::ref_of(source.media);
    mtproto::SendFileOptions options;
    options.caption = source.text;
    options.silent = false;
    mtproto::PeerRef target(destination);
    co_return co_await client.send_file(std::move(target), mtproto::MediaSource(media), std::move(options));
}

std::optional<int> flood_seconds(const std::exception& error)
{
    const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error);
    if (!rpc || rpc->name() != "FLOOD_WAIT")
        return std::nullopt;
    return rpc->seconds().value_or(0);
}

} // namespace qv::channels::copy
