#pragma once
// The protocol between a command and the background session: JSON lines over a Unix socket.
//
//   session -> command   {"v":3,"hello":{"config":PATH,"broker":"ibkr","fingerprint":HEX,"pid":N}}  on accepting
//   command -> session   one request line:
//       {"v":3,"op":"run","config":PATH,"broker":"ibkr","fingerprint":HEX,"argv":[...],"stdin_tty":B,
//        "stdout_tty":B,"silence_ms":N}
//       {"v":3,"op":"status"}      {"v":3,"op":"stop"}
//   session -> command   answer lines, the last one ending the exchange:
//       {"out":BASE64}  {"err":BASE64}     bytes for the command's standard output / error, in order
//       {"prompt":TEXT}                    a question; the command answers {"answer":LINE} or {"answer":null}
//       {"status":{...}}                   the answer to "status"
//       {"alive":null}                     while a command runs, after keepalive_interval without a line
//       {"exit":N}                         last line: the command's exit status
//       {"error":TEXT}                     last line: the request was refused (exit status 1)
// Every line is one JSON object ended by "\n", at most max_line_bytes long with its end. A request must
// arrive whole within request_deadline of the hello; anything else is answered with {"error":...} and the
// connection closed. A command that hears nothing from the session for answer_silence_limit (its request's
// silence_ms) gives up; the session then sends nothing on its behalf. The fingerprint is that of the
// settings the session was started with (config_fingerprint); a command whose file now says otherwise runs
// by itself, and a run request with another fingerprint is refused. A command that only reads may send its
// request before it has read the hello (the session reads it after the hello either way); it checks the
// hello all the same.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain/json_codec.hpp"

namespace kestrix::cli::session {

inline constexpr std::int64_t protocol_version = 3;  // 2: the keepalive line; 3: fingerprint, silence_ms
inline constexpr std::size_t max_line_bytes = 64 * 1024;
inline constexpr std::chrono::milliseconds request_deadline{5000};
inline constexpr std::chrono::milliseconds keepalive_interval{5000};
inline constexpr std::chrono::milliseconds answer_silence_limit{30000};

// A positive number of milliseconds from the environment variable `name`, when it holds one: the tests'
// way to shorten the session's times.
std::optional<std::chrono::milliseconds> milliseconds_from_env(const char* name);
// Raw bytes per out/err line: base64 of it stays well below max_line_bytes.
inline constexpr std::size_t chunk_bytes = 16 * 1024;

struct RunRequest {
    std::string config;             // canonical path of the configuration file
    std::string broker;             // "dxtrade" or "ibkr"
    std::string fingerprint;        // config_fingerprint of the configuration the command loaded
    std::vector<std::string> args;  // the command line without the program name
    bool stdin_tty = false;
    bool stdout_tty = false;
    std::chrono::milliseconds silence{answer_silence_limit};  // how long the command waits on a silent session
    bool operator==(const RunRequest&) const = default;
};
struct StatusRequest {
    bool operator==(const StatusRequest&) const = default;
};
struct StopRequest {
    bool operator==(const StopRequest&) const = default;
};
using Request = std::variant<RunRequest, StatusRequest, StopRequest>;

// One request line (its "\n" excluded). The error text says what is wrong, without echoing the input.
std::expected<Request, std::string> parse_request(std::string_view line);
// The same through the general JSON reader alone (parse_request takes a run request as encode_request
// writes it by its fixed form first): the two agree on every line, refusals included.
std::expected<Request, std::string> parse_request_json(std::string_view line);
// The request line, "\n" included.
std::string encode_request(const Request& request);

// One line of `key` with a JSON value, "\n" included: {"exit":0}, {"error":"..."}.
std::string answer_line(std::string_view key, const Json& value);
// {"out":BASE64} / {"err":BASE64}.
std::string bytes_line(std::string_view key, std::string_view bytes);

std::string base64_encode(std::string_view bytes);
// nullopt for anything but canonical base64 (padding required, no white space).
std::optional<std::string> base64_decode(std::string_view text);

// A line read from the other side: the one key of its object and its value. nullopt when the line is not
// an object with exactly one known key and its version (the hello's "v" is the only other key allowed).
struct Answer {
    std::string key;
    Json value;
    bool operator==(const Answer&) const = default;
};
std::optional<Answer> parse_answer(std::string_view line);
// The same through the general JSON reader alone (parse_answer takes the session's common lines by their
// fixed form first): the two agree on every line.
std::optional<Answer> parse_answer_json(std::string_view line);

}  // namespace kestrix::cli::session
