#pragma once
// Every protocol wait of the program in one place. The binary always uses the defaults; in-process tests
// pass shorter values so the suite stays fast.

#include <chrono>

namespace kestrix {

using Millis = std::chrono::milliseconds;

struct Timings {
    // DXtrade WebSocket handshake and stream.
    Millis handshake_read_timeout{15'000};   // socket read timeout from the upgrade until `start`
    Millis snapshot_deadline{12'000};        // end of snapshot collection without an ACCOUNTS message
    Millis settle_window{3'000};             // further reading after the first frame with ACCOUNTS
    Millis stream_read_timeout{5'000};       // socket read timeout of the stream thread

    // DXtrade connect sequence.
    Millis account_switch_pause{2'000};      // pause after the account switch
    Millis drain_read_timeout{500};          // read timeout while draining after the switch
    Millis drain_duration{2'000};            // how long the drain lasts
    Millis settings_pause{500};              // pause after the settings message

    // Front-end collection waits.
    Millis probe_history_wait{10'000};
    Millis order_history_wait{15'000};
    Millis locate_quote_wait{30'000};

    // Interactive Brokers connection: from the TCP connect until managed accounts and the first order id.
    Millis tws_handshake_timeout{10'000};

    // Interactive Brokers streams.
    Millis position_poll_interval{10'000};   // slept in position_poll_step pieces watching the shutdown flag
    Millis position_poll_step{1'000};
    // How long a stream thread waits on its source at most before it looks at the shutdown flag and its
    // receiver again; a stop request ends the wait at once. Each wait is a wake-up of an idle program.
    Millis order_stream_poll{1'000};
    // Longest wait for TWS's complete answer to one request (rows up to the end marker, a symbol search,
    // contract details, the statuses following a cancel). A silent TWS must not hang a command.
    Millis tws_answer_timeout{30'000};

    // HTTP requests: overall deadline per request.
    Millis http_request_timeout{30'000};
    // WebSocket: deadline for connecting, TLS and the upgrade answer together.
    Millis websocket_connect_timeout{30'000};

    static const Timings& defaults() {
        static const Timings t{};
        return t;
    }
};

}  // namespace kestrix
