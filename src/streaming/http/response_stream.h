#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/shared_bytes.h"
#include "streaming/http/request.h"

namespace qv::streaming::http {

/// The client went away while its answer was being written: the socket failed, was closed by the stop,
/// or took nothing for a whole write time-out. Carries broken_pipe, so disconnect tests recognise it.
class ClientGone final : public boost::system::system_error
{
public:
    explicit ClientGone(const std::string& reason);
};

/// The streamed form of an answer, for bodies a handler does not hold whole: it sends status and headers,
/// then writes the body piece by piece. Each write returns once the socket took the bytes, so a slow
/// player slows its producer. Once the header is out, the Response the handler returns is ignored.
/// A body that ends short of its Content-Length (or has none) closes the connection afterwards, so the
/// client never waits for bytes that will not come; bytes beyond the length are dropped.
/// A header with `Transfer-Encoding: chunked` and no Content-Length sends the body in chunks on an HTTP/1.1
/// request: each write is one chunk, and `end_chunked` sends the last one, after which the connection may
/// serve the next request. A chunked body the handler does not end (it failed half-way) ends with the
/// connection, so the client sees it cut short. On HTTP/1.0 the field is dropped and the body ends with
/// the connection.
/// Thread: the handler's loop (the socket work itself runs on the connection's I/O loop). Valid for the
/// handler's run only.
class ResponseStream
{
public:
    virtual ~ResponseStream() = default;
    /// Sends status and header fields (the request's HTTP version; keep-alive as the request, the header
    /// and the server allow). For HEAD only the header goes out and later writes do nothing. Returns once
    /// the header is handed over: a failure to send it shows as ClientGone on a later write or at the
    /// answer's end. Throws ClientGone (a connection already failed), or std::logic_error when called twice.
    virtual boost::asio::awaitable<void> send_header(Response header) = 0;
    /// Writes body bytes after the header; returns once they are sent. Throws ClientGone.
    virtual boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes) = 0;
    /// Writes body bytes that stay valid while their owner lives. The connection keeps them until they are
    /// sent, so this returns once they are handed over, waiting only while several MiB are still unsent
    /// (a player that stops reading still stops its producer). Bytes that are a window of a file are sent
    /// from the file (sendfile), never copied. A failed send shows as ClientGone on a later write (and
    /// closes the connection); one gone during the last few MiB of a body is noticed only by the connection's
    /// end. Throws ClientGone.
    virtual boost::asio::awaitable<void> write_kept(SharedBytes bytes) = 0;
    /// Ends a chunked body with its last chunk; nothing for any other body. Throws ClientGone.
    virtual boost::asio::awaitable<void> end_chunked() = 0;
    /// Returns once every body byte handed over has gone into the socket, so a stream lasts until its
    /// client has its bytes. A cancellation while it waits aborts the connection's writes: the client's
    /// answer ends there. Nothing to wait for without a header, for HEAD, or for a body cut short of its
    /// Content-Length (the connection drops its tail). Throws ClientGone.
    virtual boost::asio::awaitable<void> drain() = 0;
    [[nodiscard]] virtual bool header_sent() const = 0;
    /// True once a write failed: nothing further reaches the client.
    [[nodiscard]] virtual bool client_gone() const = 0;
};

} // namespace qv::streaming::http
