#include "cli/session/protocol.hpp"

#include <algorithm>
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
    std::optional<std::string> fingerprint;
    std::optional<std::vector<std::string>> argv;
    bool stdin_tty = false;
    bool stdout_tty = false;
    std::optional<std::int64_t> silence_ms;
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
        field("fingerprint", &R::fingerprint),
        field("argv", &R::argv),
        field("stdin_tty", &R::stdin_tty),
        field("stdout_tty", &R::stdout_tty),
        field("silence_ms", &R::silence_ms),
    };
};
}  // namespace kestrix

namespace kestrix::cli::session {

namespace {

std::optional<std::string_view> take_plain_string(std::string_view& rest);
std::optional<std::int64_t> take_integer(std::string_view& rest);

// The checks of a request read either way, from its fields on.
std::expected<Request, std::string> request_of(WireRequest wire) {
    if (wire.op == "status") return StatusRequest{};
    if (wire.op == "stop") return StopRequest{};
    if (wire.op != "run") return std::unexpected("unknown request");
    if (!wire.config || !wire.broker || !wire.fingerprint || !wire.argv)
        return std::unexpected("malformed request: a run needs config, broker, fingerprint and argv");
    // A day at most: a longer wait is no different from one that never ends.
    if (wire.silence_ms && (*wire.silence_ms <= 0 || *wire.silence_ms > 86'400'000))
        return std::unexpected("malformed request: silence_ms must be 1 to 86400000");
    if (wire.argv->empty() || wire.argv->size() > max_args)
        return std::unexpected("malformed request: argv must hold 1 to " + std::to_string(max_args) + " arguments");
    for (const std::string& arg : *wire.argv)
        if (arg.find('\0') != std::string::npos) return std::unexpected("malformed request: NUL in argv");
    return RunRequest{std::move(*wire.config),
                      std::move(*wire.broker),
                      std::move(*wire.fingerprint),
                      std::move(*wire.argv),
                      wire.stdin_tty,
                      wire.stdout_tty,
                      std::chrono::milliseconds(wire.silence_ms.value_or(answer_silence_limit.count()))};
}

// A run request in the one spelling encode_request writes it with plain strings (printable ASCII without
// quote or backslash): {"argv":[...],"broker":S,"config":S,"fingerprint":S,"op":"run","silence_ms":N,
// "stdin_tty":B,"stdout_tty":B,"v":VERSION}. Read by that form at a small part of the JSON reader's cost;
// a line in any other form is nullopt here and goes to the JSON reader, which decides. What this takes,
// the JSON reader reads the same.
std::optional<WireRequest> fixed_run_request(std::string_view line) {
    std::string_view rest = line;
    auto literal = [&rest](std::string_view text) {
        if (!rest.starts_with(text)) return false;
        rest.remove_prefix(text.size());
        return true;
    };
    auto boolean = [&](bool& out) {
        if (literal("true")) out = true;
        else if (literal("false")) out = false;
        else return false;
        return true;
    };
    auto text = [&rest](std::optional<std::string>& out) {
        auto plain = take_plain_string(rest);
        if (plain) out = std::string(*plain);
        return plain.has_value();
    };
    WireRequest wire;
    wire.v = protocol_version;
    wire.op = "run";
    if (!literal("{\"argv\":[")) return std::nullopt;
    std::vector<std::string> args;
    if (!literal("]")) {
        for (;;) {
            auto arg = take_plain_string(rest);
            if (!arg || args.size() == max_args) return std::nullopt;
            args.emplace_back(*arg);
            if (literal("]")) break;
            if (!literal(",")) return std::nullopt;
        }
    }
    wire.argv = std::move(args);
    if (!literal(",\"broker\":") || !text(wire.broker) || !literal(",\"config\":") || !text(wire.config) ||
        !literal(",\"fingerprint\":") || !text(wire.fingerprint) || !literal(",\"op\":\"run\",\"silence_ms\":"))
        return std::nullopt;
    wire.silence_ms = take_integer(rest);
    static const std::string tail = ",\"v\":" + std::to_string(protocol_version) + "}";
    if (!wire.silence_ms || !literal(",\"stdin_tty\":") || !boolean(wire.stdin_tty) || !literal(",\"stdout_tty\":") ||
        !boolean(wire.stdout_tty) || rest != tail)
        return std::nullopt;
    return wire;
}

}  // namespace

std::expected<Request, std::string> parse_request(std::string_view line) {
    if (line.size() >= max_line_bytes) return std::unexpected("request too long");
    if (auto fixed = fixed_run_request(line)) return request_of(std::move(*fixed));
    return parse_request_json(line);
}

std::expected<Request, std::string> parse_request_json(std::string_view line) {
    if (line.size() >= max_line_bytes) return std::unexpected("request too long");
    Result<JsonDocument> doc = parse_json(line);
    if (!doc) return std::unexpected("request is not JSON");
    if (!doc->root().is_object()) return std::unexpected("request is not a JSON object");
    // The version first, so that a later version's request is named as such rather than as malformed.
    const Json& root = doc->root();
    const Json version = root.contains("v") ? root.at("v") : Json();
    if (!version.is_number_integer()) return std::unexpected("request without a version");
    if (version != protocol_version)
        return std::unexpected("unsupported protocol version (this session speaks version " +
                               std::to_string(protocol_version) + ")");
    Result<WireRequest> wire = read_json<WireRequest>(*doc, doc->root());
    // The reader's text may quote the input: the refusal names the problem only.
    if (!wire) return std::unexpected("malformed request: a field is missing, repeated or of the wrong type");
    return request_of(std::move(*wire));
}

namespace {

// `text` as a JSON string: printable ASCII without quote or backslash as it is, anything else as the JSON
// writer writes it, with replacement instead of an exception for text that is not UTF-8 (such an argument
// cannot name anything).
void append_json_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

std::string encode_request(const Request& request) {
    // Written as the JSON writer writes the object (its keys in byte order, no white space), without
    // building it first.
    std::string line;
    if (const auto* run = std::get_if<RunRequest>(&request)) {
        line.reserve(160 + run->config.size() + 8 * run->args.size());
        line += "{\"argv\":[";
        for (std::size_t i = 0; i < run->args.size(); ++i) {
            if (i > 0) line += ',';
            append_json_string(line, run->args[i]);
        }
        line += "],\"broker\":";
        append_json_string(line, run->broker);
        line += ",\"config\":";
        append_json_string(line, run->config);
        line += ",\"fingerprint\":";
        append_json_string(line, run->fingerprint);
        line += ",\"op\":\"run\",\"silence_ms\":";
        line += std::to_string(run->silence.count());
        line += run->stdin_tty ? ",\"stdin_tty\":true" : ",\"stdin_tty\":false";
        line += run->stdout_tty ? ",\"stdout_tty\":true" : ",\"stdout_tty\":false";
        line += ',';
    } else {
        line += std::holds_alternative<StatusRequest>(request) ? "{\"op\":\"status\"," : "{\"op\":\"stop\",";
    }
    line += "\"v\":";
    line += std::to_string(protocol_version);
    line += "}\n";
    return line;
}

std::string answer_line(std::string_view key, const Json& value) {
    // The closing line of every command, {"exit":N}, without a tree: the same bytes.
    const bool plain_key = std::all_of(key.begin(), key.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain_key && value.is_number_integer()) {
        std::string line = "{\"";
        line += key;
        line += "\":";
        line += value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                           : std::to_string(value.get<std::int64_t>());
        line += "}\n";
        return line;
    }
    Json j = Json::object();
    j[std::string(key)] = value;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Built by hand, since base64 has no character that JSON must escape; the key is not escaped
// either and must be plain. A full chunk of 16384 bytes becomes 21848 characters, well under the
// line limit.
std::string bytes_line(std::string_view key, std::string_view bytes) {
    std::string out = "{\"";
    out += key;
    out += "\":\"";
    out += base64_encode(bytes);
    out += "\"}\n";
    return out;
}

namespace {
// A character's position is its 6-bit value; the decoder builds its reverse table from the same
// string.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* to = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, to += 4) {
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]);
        to[0] = alphabet[n >> 18];
        to[1] = alphabet[(n >> 12) & 63];
        to[2] = alphabet[(n >> 6) & 63];
        to[3] = alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {  // the padding is there already
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        to[0] = alphabet[(n >> 18) & 63];
        to[1] = alphabet[(n >> 12) & 63];
        if (rest == 2) to[2] = alphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> value{};
    // -1 marks each byte outside the alphabet, "=" among them, so padding anywhere but at the end
    // is refused below.
    value.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) value[static_cast<std::uint8_t>(alphabet[k])] = static_cast<int>(k);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // Padding counts in the last group alone: "TWE=" has 1 and "TQ==" has 2. In "TQ=x" it is
        // 0, and the "=" is then refused as a foreign character.
        int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int d = k >= 4 - static_cast<std::size_t>(pad) ? 0 : value[static_cast<std::uint8_t>(text[i + k])];
            if (d < 0) return std::nullopt;
            // Four times 6 bits fill 24. "TQ==" gives 0x4d0000 and passes the check below; "TR=="
            // gives 0x4d1000, whose stray bit would be lost in decoding, and is refused.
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
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // The number must reach the end of the text and be above zero: "250" is taken, while "250ms",
    // "0", "-5" and a number too large give nullopt.
    if (*end != '\0' || errno != 0 || v <= 0) return std::nullopt;
    return std::chrono::milliseconds(v);
}

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Takes a JSON string of printable ASCII without quote or backslash (no escapes: its text is its bytes)
// from the front of `rest`.
std::optional<std::string_view> take_plain_string(std::string_view& rest) {
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') {
            const std::string_view text = rest.substr(1, i - 1);
            rest.remove_prefix(i + 1);
            return text;
        }
        if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
    }
    return std::nullopt;
}

// Takes an integer -?(0|[1-9][0-9]*) of at most nine digits, not -0, from the front of `rest`: an int
// whichever way it is read.
std::optional<std::int64_t> take_integer(std::string_view& rest) {
    std::size_t i = rest.starts_with('-') ? 1 : 0;
    const std::size_t first = i;
    std::int64_t n = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) n = n * 10 + (rest[i] - '0');
    const std::size_t digits = i - first;
    if (digits == 0 || digits > 9 || (rest[first] == '0' && (digits > 1 || first == 1))) return std::nullopt;
    rest.remove_prefix(i);
    return first == 1 ? -n : n;
}

// {"hello":{MEMBERS},"v":VERSION}, each member "KEY":PLAIN or "KEY":INTEGER, no key twice.
std::optional<Answer> parse_fixed_hello(std::string_view line) {
    static const std::string head = "{\"hello\":{", tail = "},\"v\":" + std::to_string(protocol_version) + "}";
    if (line.size() < head.size() + tail.size() || !line.starts_with(head) || !line.ends_with(tail))
        return std::nullopt;
    std::string_view rest = line.substr(head.size(), line.size() - head.size() - tail.size());
    Json members = Json::object();
    while (!rest.empty()) {
        const auto key = take_plain_string(rest);
        if (!key || !rest.starts_with(':')) return std::nullopt;
        rest.remove_prefix(1);
        Json value;
        if (auto text = take_plain_string(rest)) value = std::string(*text);
        else if (auto n = take_integer(rest)) value = *n;
        else return std::nullopt;
        if (members.contains(*key)) return std::nullopt;
        members[std::string(*key)] = std::move(value);
        if (rest.empty()) break;
        if (!rest.starts_with(',') || rest.size() == 1) return std::nullopt;
        rest.remove_prefix(1);
    }
    return Answer{"hello", std::move(members)};
}

// The lines a command reads, in the one spelling the session writes them: {"out":B64}, {"err":B64},
// {"exit":N}, {"alive":null} and the hello. Read by their fixed form, at a small part of the JSON reader's
// cost; a line in any other form (white space, escapes, other keys, a long or signed zero number) is
// nullopt here and goes to the JSON reader, which decides. What this takes, the JSON reader reads the same.
std::optional<Answer> parse_fixed_answer(std::string_view line) {
    auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
        // {"KEY":VALUE}
        if (line.size() < key.size() + 6 || line[0] != '{' || line[1] != '"' || line.back() != '}' ||
            line.substr(2, key.size()) != key || line[2 + key.size()] != '"' || line[3 + key.size()] != ':')
            return std::nullopt;
        return line.substr(4 + key.size(), line.size() - 5 - key.size());
    };
    for (std::string_view key : {"out", "err"}) {
        auto v = value_of(key);
        if (!v) continue;
        if (v->size() < 2 || v->front() != '"' || v->back() != '"') return std::nullopt;
        const std::string_view text = v->substr(1, v->size() - 2);
        for (char c : text)
            if (!is_base64_char(c)) return std::nullopt;
        return Answer{std::string(key), Json(std::string(text))};
    }
    if (auto v = value_of("exit")) {
        const auto n = take_integer(*v);
        if (!n || !v->empty()) return std::nullopt;
        return Answer{"exit", Json(*n)};
    }
    if (value_of("alive") == std::string_view("null")) return Answer{"alive", Json(nullptr)};
    return parse_fixed_hello(line);
}

}  // namespace

std::optional<Answer> parse_answer(std::string_view line) {
    if (line.size() >= max_line_bytes) return std::nullopt;
    if (auto fixed = parse_fixed_answer(line)) return fixed;
    return parse_answer_json(line);
}

std::optional<Answer> parse_answer_json(std::string_view line) {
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
