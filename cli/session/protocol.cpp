#include "cli/session/protocol.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>

namespace kestrix::cli::session {

namespace {

struct WireRequest {
    std::int64_t v = 0;
    std::string op;
    std::optional<std::string> config;
    std::optional<std::string> broker;
    std::optional<std::vector<std::string>> argv;
    bool stdin_tty = false;
    bool stdout_tty = false;
};

// Longest command line a request may carry: far more than any command takes.
constexpr std::size_t max_args = 256;

}  // namespace
}  // namespace kestrix::cli::session

namespace kestrix {
template <>
struct JsonFields<cli::session::WireRequest> {
    using R = cli::session::WireRequest;
    static constexpr auto fields = std::tuple{
        field("v", &R::v).required(),
        field("op", &R::op).required(),
        field("config", &R::config),
        field("broker", &R::broker),
        field("argv", &R::argv),
        field("stdin_tty", &R::stdin_tty),
        field("stdout_tty", &R::stdout_tty),
    };
};
}  // namespace kestrix

namespace kestrix::cli::session {

std::expected<Request, std::string> parse_request(std::string_view line) {
    if (line.size() >= max_line_bytes) return std::unexpected("request too long");
    Result<JsonDocument> doc = parse_json(line);
    if (!doc) return std::unexpected("request is not JSON");
    if (!doc->root().is_object()) return std::unexpected("request is not a JSON object");
    // The version first, so that a later version's request is named as such rather than as malformed.
    const auto& root = doc->root();
    if (!root.contains("v") || !root.at("v").is_number_integer()) return std::unexpected("request without a version");
    if (root.at("v") != protocol_version)
        return std::unexpected("unsupported protocol version (this session speaks version " +
                               std::to_string(protocol_version) + ")");
    Result<WireRequest> wire = read_json<WireRequest>(*doc, doc->root());
    // The reader's text may quote the input: the refusal names the problem only.
    if (!wire) return std::unexpected("malformed request: a field is missing, repeated or of the wrong type");
    if (wire->op == "status") return StatusRequest{};
    if (wire->op == "stop") return StopRequest{};
    if (wire->op != "run") return std::unexpected("unknown request");
    if (!wire->config || !wire->broker || !wire->argv)
        return std::unexpected("malformed request: a run needs config, broker and argv");
    if (wire->argv->empty() || wire->argv->size() > max_args)
        return std::unexpected("malformed request: argv must hold 1 to " + std::to_string(max_args) + " arguments");
    for (const std::string& arg : *wire->argv)
        if (arg.find('\0') != std::string::npos) return std::unexpected("malformed request: NUL in argv");
    return RunRequest{std::move(*wire->config), std::move(*wire->broker), std::move(*wire->argv), wire->stdin_tty,
                      wire->stdout_tty};
}

std::string encode_request(const Request& request) {
    Json j = {{"v", protocol_version}};
    if (const auto* run = std::get_if<RunRequest>(&request)) {
        j["op"] = "run";
        j["config"] = run->config;
        j["broker"] = run->broker;
        j["argv"] = run->args;
        j["stdin_tty"] = run->stdin_tty;
        j["stdout_tty"] = run->stdout_tty;
    } else {
        j["op"] = std::holds_alternative<StatusRequest>(request) ? "status" : "stop";
    }
    // Replacement instead of an exception for text that is not UTF-8: such an argument cannot name anything.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string answer_line(std::string_view key, const Json& value) {
    Json j = Json::object();
    j[std::string(key)] = value;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string bytes_line(std::string_view key, std::string_view bytes) {
    std::string out = "{\"";
    out += key;
    out += "\":\"";
    out += base64_encode(bytes);
    out += "\"}\n";
    return out;
}

namespace {
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) value[static_cast<std::uint8_t>(alphabet[k])] = static_cast<int>(k);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int d = k >= 4 - static_cast<std::size_t>(pad) ? 0 : value[static_cast<std::uint8_t>(text[i + k])];
            if (d < 0) return std::nullopt;
            n = n << 6 | static_cast<std::uint32_t>(d);
        }
        // Canonical form only: the bits the padding leaves unused are zero.
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

std::optional<std::chrono::milliseconds> milliseconds_from_env(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (*end != '\0' || errno != 0 || v <= 0) return std::nullopt;
    return std::chrono::milliseconds(v);
}

std::optional<Answer> parse_answer(std::string_view line) {
    if (line.size() >= max_line_bytes) return std::nullopt;
    Result<JsonDocument> doc = parse_json(line);
    if (!doc || !doc->root().is_object() || doc->has_duplicates()) return std::nullopt;
    static constexpr std::array<std::string_view, 9> keys = {"hello", "out",   "err",    "prompt", "status",
                                                             "exit",  "error", "answer", "alive"};
    std::optional<Answer> found;
    for (const auto& [key, value] : doc->root().items()) {
        if (key == "v") {
            if (value != protocol_version) return std::nullopt;
            continue;
        }
        if (found || std::find(keys.begin(), keys.end(), key) == keys.end()) return std::nullopt;
        found = Answer{key, value};
    }
    return found;
}

}  // namespace kestrix::cli::session
