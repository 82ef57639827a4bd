#include "core/ibkr/connect.hpp"

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/ibkr/connect_rules.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/streamer.hpp"
#include "core/ibkr/tws/client.hpp"

namespace kestrix::ibkr {

std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

std::string gateway_address(const Config& config) {
    return config.broker.gateway_address.value_or(std::string(default_gateway_address));
}

std::int32_t client_id_with_offset(const Config& config, std::int32_t offset) {
    // Wraps instead of overflowing: a configured id near the top of the range stays a valid id.
    auto base = static_cast<std::uint32_t>(config.broker.client_id.value_or(default_client_id));
    return static_cast<std::int32_t>(base + static_cast<std::uint32_t>(offset));
}

std::string_view connect_failure_hint(tws::FailureKind kind) {
    switch (kind) {
        case tws::FailureKind::Rejected:
            return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
                   "failed). Check that TWS is running and API connections are enabled.";
        case tws::FailureKind::Refused:
            return " \u2014 is TWS/Gateway running and accepting API connections?";
        case tws::FailureKind::TimedOut:
        case tws::FailureKind::WrongVersion:
        case tws::FailureKind::Closed:
        case tws::FailureKind::Other:
            break;
    }
    return "";
}

std::string choose_current_account(const std::vector<std::string>& managed,
                                   const std::optional<std::string>& configured) {
    if (configured) {
        for (const auto& code : managed) {
            if (code == *configured) return code;
        }
    }
    return managed.front();
}

Result<BrokerConnection> connect(const Config& config, const Timings& timings) {
    // 1-2. Address and client id; every connect takes the next offset, whether or not it succeeds, so two
    // connects of one process never share a client id.
    std::string address = gateway_address(config);
    std::int32_t client_id = client_id_with_offset(config, CLIENT_ID_OFFSET.fetch_add(1));

    // 3-5. The TWS connection.
    KX_DIAG(DiagLevel::Progress, "[ibkr] connecting to {} with client_id={}\n", address, client_id);
    tws::ConnectOptions options;
    options.handshake_timeout = timings.tws_handshake_timeout;
    auto connected = tws::Client::connect(address, client_id, options);
    if (!connected) {
        const tws::Failure& why = connected.error();
        return fail(Error::broker(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                                              client_id, why.message(), connect_failure_hint(why.kind)),
                                  why.error));
    }
    std::shared_ptr<tws::Client> client = std::move(*connected);
    KX_DIAG(DiagLevel::Progress, "[ibkr] connected successfully (server_version={})\n", client->server_version());

    // 6-7. Managed accounts (normally received during the connect, else asked for) and the current account.
    std::vector<std::string> managed = client->managed_accounts();
    if (!client->accounts_listed()) {
        auto asked = client->request_managed_accounts(timings.tws_answer_timeout);
        if (!asked) {
            return fail(Error::broker(fmt::format("Failed to get managed accounts: {}", asked.error().message()),
                                      asked.error()));
        }
        managed = std::move(*asked);
    }
    if (managed.empty()) return fail(Error::broker("No managed accounts returned by TWS"));
    std::string current = choose_current_account(managed, config.account.id);

    // 8. The accounts into a fresh state.
    AppState state;
    event::Accounts accounts;
    for (const auto& code : managed) accounts.accounts.push_back(account_from_ibkr(code));
    accounts.current = account_from_ibkr(current);
    state.apply(std::move(accounts));

    // 9. Live-account guard: nothing about a live account is read, and no order can reach it, unless the
    // configuration allows live trading. Returning drops the client, which disconnects it.
    // The account code always decides paper or live here (see account_from_ibkr).
    KX_TRY(live_account_guard(state.current_account(), config.account.allow_live, AbsentPaperFlag::Allow));

    // 10-12. The snapshot: positions, open orders, account summary. The three requests go out together, so
    // TWS answers them in one go; each answer is then read in turn within its own timeout.
    SnapshotRequests snapshot = request_snapshot(*client);
    std::vector<Position> positions =
        read_positions(std::move(snapshot.positions), current, timings.tws_answer_timeout);
    if (!positions.empty()) state.apply(event::Positions{current, std::move(positions)});
    std::vector<Order> orders = read_open_orders(*client, std::move(snapshot.open_orders), timings.tws_answer_timeout);
    if (!orders.empty()) state.apply(event::Orders{current, std::move(orders)});
    if (auto metrics = read_account_summary(*client, std::move(snapshot.account_summary), current,
                                            timings.tws_answer_timeout)) {
        state.apply(event::AccountMetrics{*metrics, current});
    }

    // 13-14. The subscriptions the streamer consumes once started.
    auto order_updates = client->order_updates();
    if (!order_updates) {
        return fail(Error::broker(fmt::format("Failed to start order update stream: {}", order_updates.error().message()),
                                  order_updates.error()));
    }
    auto pnl = client->pnl(current, "");
    if (!pnl) return fail(Error::broker(fmt::format("Failed to start P&L stream: {}", pnl.error().message()), pnl.error()));
    auto connectivity = client->connectivity();
    if (!connectivity) {
        return fail(Error::broker(fmt::format("Failed to watch TWS connectivity: {}", connectivity.error().message()),
                                  connectivity.error()));
    }

    // 15. The session.
    auto handle = std::make_shared<IbkrHandle>(std::move(client), current, config.account.allow_live, timings);
    auto streamer = std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl), handle, ThreadStarter{},
                                                   std::move(*connectivity));
    return BrokerConnection{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace kestrix::ibkr
