// The session's protocol texts, the checks on the directory of its socket and the fingerprint of a file's
// settings.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/session/protocol.hpp"
#include "cli/session/session.hpp"
#include "cli/session/socket.hpp"
#include "tests/support/support.hpp"

namespace kestrix::cli::session {
namespace {

// Checks the session's wire format, its socket and its settings fingerprint from the outside.
// Requests and answers are single JSON lines; the tests encode them, strip the newline and parse
// them back. Where a line is written or read by a shortcut, the result is compared with the JSON
// library's own writer or with parse_request_json and parse_answer_json, so both routes must agree
// on accepted and refused lines alike. The socket tests work in a temporary runtime directory and
// change it step by step, so their order matters. The fingerprint test changes one copy of a base
// configuration per case.
TEST(SessionProtocol, RequestsReadAndWriteBack) {
    // The two tty flags differ on purpose: a reader or writer that swapped them would not give
    // back an equal request.
    RunRequest run{"/home/u/k.toml", "ibkr", "00ff00ff00ff00ff", {"-b", "ibkr", "buy", "AAPL", "1", "--limit", "1.5"},
                   true, false, std::chrono::milliseconds(1234)};
    for (const Request& r : std::vector<Request>{run, StatusRequest{}, StopRequest{}}) {
        std::string line = encode_request(r);
        ASSERT_EQ(line.back(), '\n');
        // The newline ends the line on the wire and is not part of the JSON text, so it is cut off
        // before parsing.
        auto back = parse_request(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, r);
    }
}

// The request line is written without an object tree: the same bytes the JSON writer gives for the same
// object, for plain arguments and for quotes, control characters, UTF-8 and bytes that are not UTF-8.
TEST(SessionProtocol, RequestLinesAsTheJsonWriterWritesThem) {
    // The reference writer: compact output, UTF-8 left unescaped, and the replace handler for
    // bytes that are not UTF-8. With the library's default strict handler, dump would throw on an
    // argument such as "\xff\xfe" instead of writing a replacement character.
    auto by_tree = [](const RunRequest& run) {
        Json j = {{"v", protocol_version}, {"op", "run"},          {"config", run.config},
                  {"broker", run.broker},  {"fingerprint", run.fingerprint}, {"argv", run.args},
                  {"stdin_tty", run.stdin_tty}, {"stdout_tty", run.stdout_tty}, {"silence_ms", run.silence.count()}};
        return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    };
    // The NUL argument is built with its length, 8, because a plain literal would end at the NUL
    // and test just "nul". In the last list "\xc3" and "\xe2\x82" are UTF-8 sequences that break
    // off early, which need replacing just as the impossible bytes "\xff\xfe" do.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"},
             {"-b", "ibkr", "buy", "AAPL", "1", "--limit", "1.5"},
             {"lookup", "say \"hi\"", "back\\slash", "tab\there", std::string("nul\0byte", 8), "\x1b[2J", "\x7f"},
             {"lookup", "Zürich", "\xff\xfe", "\xc3", "\xe2\x82"},
         }) {
        // Standard output gets the opposite of standard input, so the flags differ in both rounds
        // and a mix-up of the two fields shows.
        for (bool tty : {false, true}) {
            RunRequest run{"/home/u/k \"q\".toml", "ibkr", "00ff00ff00ff00ff", args, tty, !tty,
                           std::chrono::milliseconds(30000)};
            EXPECT_EQ(encode_request(run), by_tree(run)) << args.back();
        }
    }
    // The keys stand in alphabetical order, "op" before "v", as the JSON writer sorts them. The
    // version is spelled out here, so a change of protocol_version makes these two lines fail and
    // has to be made on purpose.
    EXPECT_EQ(encode_request(StatusRequest{}), "{\"op\":\"status\",\"v\":3}\n");
    EXPECT_EQ(encode_request(StopRequest{}), "{\"op\":\"stop\",\"v\":3}\n");
}

// A run request as encode_request writes it is read by its fixed form; every line, taken that way or not,
// reads (or is refused, with the same text) as the JSON reader reads it.
TEST(SessionProtocol, FixedFormRequestsReadAsJsonDoes) {
    // Builds a line through encode_request even for values the reader must refuse, such as 257
    // arguments or a silence of 86,400,001 ms: the limits are enforced on reading, not on writing.
    auto line_of = [](std::vector<std::string> args, bool in_tty, bool out_tty, std::int64_t silence) {
        std::string line = encode_request(RunRequest{"/home/u/k.toml", "ibkr", "00ff00ff00ff00ff", std::move(args),
                                                     in_tty, out_tty, std::chrono::milliseconds(silence)});
        line.pop_back();
        return line;
    };
    const std::string status = line_of({"status"}, false, false, 30000);
    // Swaps the first occurrence of `from` in the plain status request. The text must occur there
    // exactly as written; otherwise find gives npos and replace throws std::out_of_range, which
    // ends the test rather than checking an unchanged line.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string line = status;
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    struct Case {
        std::string line;
        bool read;
    };
    // The limits are tried on both sides: 256 arguments are read and 257 are not, and 86,400,000
    // ms (24 hours) is read while one more is not. "v" is the last key of the line, so `"v":3}`
    // also matches the closing brace, which lets cases add to the end. An unknown field or extra
    // blanks are accepted; a repeated field is refused even when both values are equal. An "op" of
    // "stop" is read although the fields of a run are still present.
    for (const Case& c : std::vector<Case>{
             {status, true},
             {line_of({"-c", "/h/k.toml", "-b", "ibkr", "orders", "--ids"}, true, false, 1), true},
             {line_of({"quote", "AAPL", "--wait", "2"}, false, true, 86'400'000), true},
             {line_of(std::vector<std::string>(256, "x"), true, true, 30000), true},
             {line_of(std::vector<std::string>(257, "x"), true, true, 30000), false},
             {line_of({}, false, false, 30000), false},
             {line_of({"status"}, false, false, 86'400'001), false},
             {line_of({"lookup", "say \"hi\"", "back\\slash"}, false, false, 30000), true},
             {line_of({"lookup", "Z\xc3\xbcrich"}, false, false, 30000), true},
             {line_of({"lookup", std::string("nul\0byte", 8)}, false, false, 30000), false},
             {replaced("\"silence_ms\":30000", "\"silence_ms\":0"), false},
             {replaced("\"silence_ms\":30000", "\"silence_ms\":-5"), false},
             {replaced("\"silence_ms\":30000", "\"silence_ms\":030000"), false},
             {replaced("\"silence_ms\":30000", "\"silence_ms\":30000.0"), false},
             {replaced("\"silence_ms\":30000", "\"silence_ms\":123456789"), false},
             {replaced("\"silence_ms\":30000", "\"silence_ms\":1234567890"), false},
             {replaced("\"silence_ms\":30000", "\"silence_ms\":86400000"), true},
             {replaced("\"silence_ms\":30000", "\"silence_ms\":-0"), false},
             {replaced("\"stdin_tty\":false", "\"stdin_tty\":0"), false},
             {replaced("\"stdin_tty\":false", "\"stdin_tty\":true"), true},
             {replaced("\"v\":3}", "\"v\":2}"), false},
             {replaced("\"v\":3}", "\"v\":4}"), false},
             {replaced("\"v\":3}", "\"v\":3,\"v\":3}"), false},
             {replaced("\"v\":3}", "\"v\":3,\"x\":1}"), true},
             {replaced("\"v\":3}", "\"v\":3} "), true},
             {replaced("\"v\":3}", "\"v\":3}}"), false},
             {replaced("{\"argv\"", "{ \"argv\""), true},
             {replaced("\"op\":\"run\"", "\"op\":\"stop\""), true},
             {replaced("\"op\":\"run\"", "\"op\":\"ru\\u006e\""), true},
             {replaced("\"broker\":\"ibkr\"", "\"broker\":\"ibkr\",\"broker\":\"ibkr\""), false},
             {replaced("[\"status\"]", "[\"status\",]"), false},
             {replaced("[\"status\"]", "[,\"status\"]"), false},
             {replaced("[\"status\"]", "[\"st\\u0000atus\"]"), false},
             {replaced("[\"status\"]", "[\"status\"\"x\"]"), false},
             {replaced("[\"status\"]", "[\"status"), false},
             {replaced(",\"fingerprint\":\"00ff00ff00ff00ff\"", ""), false},
             {status.substr(0, status.size() - 1), false},
         }) {
        // Agreement alone would also hold if both readers were wrong in the same way, so the
        // expected outcome is checked separately. Failure messages show at most 120 characters, as
        // some lines hold hundreds of arguments.
        const auto request = parse_request(c.line);
        EXPECT_EQ(request, parse_request_json(c.line)) << c.line.substr(0, 120);
        EXPECT_EQ(request.has_value(), c.read) << c.line.substr(0, 120) << "\n" << (request ? "" : request.error());
    }
    // The table says just whether a line is read; here the fields of the plain line are compared
    // one for one with the request that produced it.
    auto back = parse_request(status);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Request(RunRequest{"/home/u/k.toml", "ibkr", "00ff00ff00ff00ff", {"status"}, false, false,
                                        std::chrono::milliseconds(30000)}));
}

// Answer lines of `key` with a number are written without a tree, with the bytes the JSON writer gives.
TEST(SessionProtocol, AnswerLinesAsTheJsonWriterWritesThem) {
    // The numbers cover both integer kinds: -9,000,000,000 does not fit in 32 bits, and
    // 18,000,000,000,000,000,000 is above the signed 64-bit maximum, so it must be written as
    // unsigned. The text, null, fraction and object must come out right as well.
    for (const Json& value : {Json(0), Json(-3), Json(255), Json(std::int64_t{-9'000'000'000}),
                              Json(std::uint64_t{18'000'000'000'000'000'000u}), Json("text"), Json(nullptr),
                              Json(1.5), Json::object({{"a", 1}})}) {
        // The key `x"y` is no real answer; it makes sure that the key is escaped like any other
        // JSON string.
        for (std::string_view key : {"exit", "error", "status", "x\"y"}) {
            Json j = Json::object();
            j[std::string(key)] = value;
            EXPECT_EQ(answer_line(key, value), j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")
                << key << " " << value.dump();
        }
    }
}

// The reason texts are compared in full, so rewording one in the parser means changing it here
// too.
TEST(SessionProtocol, RefusedRequests) {
    // Holds the fields a run needs except argv, and ends in a comma. Each case that uses it adds
    // argv and the closing brace, so the reason reported comes from what was added.
    const std::string run_head = R"({"v":3,"op":"run","config":"/c","broker":"ibkr","fingerprint":"0",)";
    struct Case {
        std::string line;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {"", "request is not JSON"},
             {"[1]", "request is not a JSON object"},
             {R"({"op":"stop"})", "request without a version"},
             {R"({"v":"1","op":"stop"})", "request without a version"},
             {R"({"v":2,"op":"stop"})", "unsupported protocol version (this session speaks version 3)"},
             {R"({"v":3,"op":"reboot"})", "unknown request"},
             {R"({"v":3,"op":"stop","op":"run"})",
              "malformed request: a field is missing, repeated or of the wrong type"},
             {R"({"v":3,"op":"run","argv":["status"]})",
              "malformed request: a run needs config, broker, fingerprint and argv"},
             {R"({"v":3,"op":"run","config":"/c","broker":"ibkr","argv":["status"]})",
              "malformed request: a run needs config, broker, fingerprint and argv"},
             {run_head + R"("argv":["status"],"silence_ms":0})", "malformed request: silence_ms must be 1 to 86400000"},
             {run_head + R"("argv":[]})", "malformed request: argv must hold 1 to 256 arguments"},
             {run_head + R"("argv":[1]})", "malformed request: a field is missing, repeated or of the wrong type"},
             {run_head + R"("argv":["a\u0000b"]})", "malformed request: NUL in argv"},
             {run_head + R"("argv":["status"],"stdin_tty":"yes"})",
              "malformed request: a field is missing, repeated or of the wrong type"},
             {std::string(max_line_bytes, ' '), "request too long"},
         }) {
        auto r = parse_request(c.line);
        ASSERT_FALSE(r) << c.line.substr(0, 60);
        EXPECT_EQ(r.error(), c.reason) << c.line.substr(0, 60);
    }
}

TEST(SessionProtocol, AnswerLinesAndBase64) {
    // Ten bytes with a NUL, a byte that is not UTF-8, a newline and an escape sequence. None of
    // these could travel raw in a JSON line, which is why output is sent as base64; the explicit
    // length keeps what follows the NUL.
    std::string bytes = std::string("out\0\xff\n\x1b[2J", 10);
    std::string line = bytes_line("out", bytes);
    auto answer = parse_answer(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->key, "out");
    EXPECT_EQ(base64_decode(answer->value.get<std::string>()), bytes);
    // One byte left over gives two characters and "==", two give three characters and "=", and a
    // full group of three needs no padding.
    for (const auto& [plain, coded] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}}) {
        EXPECT_EQ(base64_encode(plain), coded);
        EXPECT_EQ(base64_decode(coded), plain);
    }
    // Decoding is strict, so one byte string has one spelling. "Zh==" is refused because h is 33,
    // binary 100001, and its low four bits belong to no byte; "Zg==" has g, 100000, with those
    // bits zero. "Zm9=" fails in the same way on its last two bits. Missing padding, padding in
    // the middle and whitespace are refused too.
    for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n"})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;

    // An answer carries one known key, with "v" allowed beside it. The refused lines below have
    // another version, two keys, the same key twice, an unknown key, no key, or are no object at
    // all.
    EXPECT_EQ(parse_answer(R"({"exit":0})")->key, "exit");
    EXPECT_EQ(parse_answer(R"({"alive":null})")->key, "alive");
    EXPECT_EQ(parse_answer(R"({"v":3,"hello":{}})")->key, "hello");
    for (std::string bad : {R"({"v":2,"hello":{}})", R"({"v":4,"hello":{}})", R"({"exit":0,"error":"x"})", R"({"exit":0,"exit":1})",
                            R"({"launch":1})", R"({})", "[]", "nonsense"})
        EXPECT_FALSE(parse_answer(bad)) << bad;
}

// The common answer lines are read by their fixed form; every line, taken that way or not, reads as the
// JSON reader reads it, and the forms close to the fixed ones that JSON refuses stay refused.
TEST(SessionProtocol, FixedFormAnswersReadAsJsonDoes) {
    struct Case {
        std::string line;
        std::optional<std::string> key;  // nullopt: refused
    };
    // Base64 of one and a half chunks, longer than one full chunk would code to. With chunks of
    // 1200 bytes it is 3600 / 2 = 1800 bytes, and 1800 * 4 / 3 = 2400 characters.
    const std::string big(3 * chunk_bytes / 2 * 4 / 3, 'Q');
    // The parser checks the shape of the line, not the meaning of the value: "AA" lacks its
    // padding and is still read as "out", so bad base64 shows up only in base64_decode. In the
    // same way "exit" is read with 1.0, 1e2 or a number beyond 32 bits, and whoever uses the value
    // must expect that. Repeated keys are refused inside "hello" as well as at the top level.
    for (const Case& c : std::vector<Case>{
             {R"({"out":"QUJD"})", "out"},
             {R"({"err":""})", "err"},
             {"{\"out\":\"" + big + "\"}", "out"},
             {R"({"out":"AA"})", "out"},
             {R"({"out": "QUJD"})", "out"},
             {R"({"out":"QUJD"} )", "out"},
             {R"({"out":"QUJD","err":"QUJD"})", std::nullopt},
             {R"({"out":"QU"JD"})", std::nullopt},
             {R"({"out":"QUJD})", std::nullopt},
             {R"({"out":QUJD})", std::nullopt},
             {R"({"out":"})", std::nullopt},
             {R"({"out"})", std::nullopt},
             {R"({"outx":"QUJD"})", std::nullopt},
             {R"({"exit":0})", "exit"},
             {R"({"exit":-3})", "exit"},
             {R"({"exit":255})", "exit"},
             {R"({"exit":999999999})", "exit"},
             {R"({"exit":99999999999})", "exit"},
             {R"({"exit":-0})", "exit"},
             {R"({"exit":1.0})", "exit"},
             {R"({"exit":1e2})", "exit"},
             {R"({"exit":012})", std::nullopt},
             {R"({"exit":-})", std::nullopt},
             {R"({"exit":})", std::nullopt},
             {R"({"exit":1,"exit":1})", std::nullopt},
             {R"({"exit":1}})", std::nullopt},
             {R"({"alive":null})", "alive"},
             {R"({"alive":nul})", std::nullopt},
             {R"({"alive":nullnull})", std::nullopt},
             {R"({"v":3,"exit":0})", "exit"},
             {R"({"hello":{"broker":"ibkr","config":"/h/k.toml","fingerprint":"00ff","pid":4711},"v":3})", "hello"},
             {R"({"hello":{},"v":3})", "hello"},
             {R"({"hello":{"pid":-12,"a":"","b":"x y"},"v":3})", "hello"},
             {R"({"hello":{"config":"/h/k\u00e9.toml","pid":1},"v":3})", "hello"},
             {R"({"hello":{"config":"/h/k\"q.toml"},"v":3})", "hello"},
             {R"({"hello":{"pid":1.5},"v":3})", "hello"},
             {R"({"hello":{"pid":12345678901},"v":3})", "hello"},
             {R"({"hello":{"nested":{"a":1}},"v":3})", "hello"},
             {R"({"hello":{"pid":1,"pid":2},"v":3})", std::nullopt},
             {R"({"hello":{"pid":1,},"v":3})", std::nullopt},
             {R"({"hello":{,"pid":1},"v":3})", std::nullopt},
             {R"({"hello":{"pid"1},"v":3})", std::nullopt},
             {R"({"hello":{"pid":01},"v":3})", std::nullopt},
             {R"({"hello":{"a":"b},"v":3})", std::nullopt},
             {R"({"hello":{"pid":1},"v":2})", std::nullopt},
             {R"({"hello":{"pid":1},"v":3,"v":3})", std::nullopt},
         }) {
        const auto answer = parse_answer(c.line);
        EXPECT_EQ(answer, parse_answer_json(c.line)) << c.line.substr(0, 60);
        // The key is taken only when there is an answer; a refused line becomes nullopt and
        // matches the cases that expect refusal.
        EXPECT_EQ(answer ? std::optional(answer->key) : std::nullopt, c.key) << c.line.substr(0, 60);
    }
    EXPECT_EQ(parse_answer(R"({"exit":-3})")->value.get<int>(), -3);
    EXPECT_EQ(parse_answer(R"({"out":"QUJD"})")->value.get<std::string>(), "QUJD");
}

// Runs `body` with XDG_RUNTIME_DIR set to `dir`, then restores the variable.
template <class Body>
void with_runtime_dir(const std::string& dir, Body body) {
    // The variable stays set for as long as `runtime` lives, which covers the whole call. A failed
    // ASSERT inside a lambda passed as `body` leaves just that lambda, so the test goes on after
    // this function returns.
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", dir);
    body();
}

// One directory goes through all the states. Mode and owner are put back after their checks, so
// that each refusal has a single cause.
TEST(SessionSocket, OnlyAPrivateDirectoryOfOurOwn) {
    testsupport::TempDir tmp;
    with_runtime_dir(tmp.path().string(), [&] {
        std::string dir = tmp.file("kestrix");
        EXPECT_FALSE(session_directory(false));  // not there, not made
        auto made = session_directory(true);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, dir);
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also holds, leaving the permissions:
        // everything for the owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        EXPECT_EQ(session_directory(true).error(), dir + " is open to other users (mode 755)");
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        // Giving a directory to another user takes root, so this check is skipped in an ordinary
        // run.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
            EXPECT_EQ(session_directory(true).error(), dir + " belongs to another user");
            ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
        }
        // The link leads to the same directory that was accepted before, with the right owner and
        // mode. The refusal must therefore come from looking at the link itself, not at what it
        // points to.
        std::filesystem::rename(dir, tmp.file("elsewhere"));
        std::filesystem::create_directory_symlink(tmp.file("elsewhere"), dir);
        EXPECT_EQ(session_directory(true).error(), dir + " is a symbolic link");
        // This removes the link and not its target, which frees the name for a plain file.
        std::filesystem::remove(dir);
        { std::ofstream(dir) << "x"; }
        EXPECT_EQ(session_directory(true).error(), dir + " is not a directory");
    });
}

TEST(SessionSocket, OneSocketPerConfigurationAndBroker) {
    testsupport::TempDir tmp;
    with_runtime_dir(tmp.path().string(), [&] {
        // Passing true creates the directory in the fresh runtime directory; the later lookups
        // pass false and rely on it being there.
        auto a = session_socket_path("/home/u/a.toml", "ibkr", true);
        ASSERT_TRUE(a) << a.error();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(a->rfind(tmp.file("kestrix/session-"), 0), 0u) << *a;
        EXPECT_EQ(session_socket_path("/home/u/a.toml", "ibkr", false), a);
        EXPECT_NE(session_socket_path("/home/u/a.toml", "dxtrade", false), a);
        EXPECT_NE(session_socket_path("/home/u/b.toml", "ibkr", false), a);

        // Listening: the socket is 0600; a second listener finds it in use; nobody listening is nobody.
        auto listener = listen_on(*a);
        ASSERT_TRUE(listener) << listener.error();
        struct stat st {};
        ASSERT_EQ(::stat(a->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(listen_on(*a).error(), "in use");
        // Connecting succeeds although nothing here accepts: the kernel queues the connection on
        // the listening socket. Both ends belong to this process, hence the peer's user is our
        // own.
        auto client = connect_to(*a);
        ASSERT_TRUE(client);
        EXPECT_EQ(peer_uid(client->get()), ::geteuid());
        *listener = Fd();
        EXPECT_FALSE(connect_to(*a));  // left behind, nobody answers
        EXPECT_FALSE(connect_to(tmp.file("kestrix/none.sock")));
    });
    // A Unix socket address has room for about a hundred bytes of path, 108 on Linux, and this
    // directory name alone takes 201.
    with_runtime_dir("/" + std::string(200, 'x'), [&] {
        EXPECT_FALSE(session_socket_path("/c", "ibkr", false));
    });
}

}  // namespace
}  // namespace kestrix::cli::session

namespace kestrix::cli::session {
namespace {

// Every setting that changes what is connected or what may be sent changes the fingerprint; the rest of
// the file, and the credentials, do not.
TEST(SessionFingerprint, FollowsWhatIsConnectedAndAllowed) {
    // Gateway and account are filled in so that the cases which reset them really take something
    // away.
    Config base;
    base.broker.broker_type = BrokerType::Ibkr;
    base.broker.base_url = "http://127.0.0.1:9";
    base.broker.gateway_address = "127.0.0.1:7497";
    base.account.id = "DU1234567";
    const std::string fingerprint = config_fingerprint(base);
    EXPECT_THAT(fingerprint, ::testing::MatchesRegex("[0-9a-f]{16}"));
    struct Case {
        std::string name;
        std::function<void(Config&)> change;
        bool changes;
    };
    // A missing gateway or account must count as different from a present one, hence the reset
    // cases beside those that change the value. Of the session settings, the client id counts and
    // the idle time does not.
    for (const Case& c : std::vector<Case>{
             {"broker type", [](Config& k) { k.broker.broker_type = BrokerType::Dxtrade; }, true},
             {"base url", [](Config& k) { k.broker.base_url = "http://127.0.0.1:10"; }, true},
             {"gateway", [](Config& k) { k.broker.gateway_address = "127.0.0.1:4002"; }, true},
             {"no gateway", [](Config& k) { k.broker.gateway_address.reset(); }, true},
             {"client id", [](Config& k) { k.broker.client_id = 7; }, true},
             {"session client id", [](Config& k) { k.session.client_id = 7; }, true},
             {"account", [](Config& k) { k.account.id = "DU7654321"; }, true},
             {"no account", [](Config& k) { k.account.id.reset(); }, true},
             {"live guard", [](Config& k) { k.account.allow_live = true; }, true},
             {"idle time", [](Config& k) { k.session.idle_minutes = 5; }, false},
             {"theme", [](Config& k) { k.theme = "dark"; }, false},
             {"hotkeys", [](Config& k) { k.hotkeys.clear(); }, false},
             {"credentials", [](Config& k) {
                  k.broker.runtime_username = "someone";
                  k.broker.runtime_password = "secret";
              }, false},
         }) {
        // Each case starts from a fresh copy of the base, so a change never carries over into the
        // next comparison.
        Config changed = base;
        c.change(changed);
        // Comparing "differs" with the expected flag checks both directions: a setting that must
        // count and one that must not.
        EXPECT_EQ(config_fingerprint(changed) != fingerprint, c.changes) << c.name;
    }
}

}  // namespace
}  // namespace kestrix::cli::session
