#include "app/window_services.h"

#include "app/bots_port.h"
#include "app/module_ports.h"
#include "app/null_ports.h"
#include "app/page_factories.h"
#include "bot/library/stream_event_sink.h"
#include "shell/stream_event_emitter.h"
#include "shell/stream_server_port.h"
#include "ui/prompter.h"

namespace qv::app {

shell::MainWindowServices window_services(std::shared_ptr<mtproto::ClientFactory> telegram,
                                          std::shared_ptr<shell::AccountFlowsPort> account)
{
    shell::MainWindowServices services;
    services.ports = null_ports();
    services.ports.account = std::move(account);
    // The end-user bot signs in through the same backend as the account.
    services.ports.bots = bots_port(telegram);
    std::shared_ptr<shell::StreamEventEmitter> events;
    if (telegram) {
        // The stream bots sign in through the same backend as the account.
        shell::StreamServer::Options server;
        server.bot_clients = telegram;
        // Plays count in the viewers' statistics and continue-watching history of the bot database.
        server.statistics = std::make_shared<bot::BotStreamEventSink>();
        // Built here, on the GUI thread: the streams' reports reach the server page through it.
        events = std::make_shared<shell::StreamEventEmitter>();
        server.events = events;
        services.ports.streaming = shell::make_stream_server_port(std::move(server), ui::qt_prompter());
        connect_bot_delivery(services.ports.streaming);
    }
    services.ports.mounts = mounts_port();
    services.ports.listing_indexes = listing_indexes_port();
    services.ports.transfers = transfers_port();
    services.ports.channel_scan = channel_scan_port();
    services.ports.thumbnails = thumbnails_port();
    services.ports.folder_picker = folder_picker_port();
    services.ports.smartphone = smartphone_port();
    services.pages =
        page_factories(services.ports.streaming, std::move(telegram), std::move(events), services.ports.bots);
    return services;
}

} // namespace qv::app
