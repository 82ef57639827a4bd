// Secret Service client over libdbus-1.
//
// libdbus treats invalid arguments (a string that is not UTF-8 or holds a NUL) as a fatal assertion, so
// every string is checked before it is appended. Secrets travel as byte arrays and are never copied into
// an error text.

#include "core/config/secret_service.hpp"

#include <dbus/dbus.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/debug.hpp"

namespace kestrix {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
// Error name a provider returns when the target collection is locked. store() compares against it
// to decide whether an unlock and a second attempt are worthwhile.
constexpr const char* kLockedError = "org.freedesktop.Secret.Error.IsLocked";
constexpr const char* kContentType = "text/plain; charset=utf8";

// Upper bound for one method call. A provider that hangs (or a prompt that nobody answers) must not hang
// the program.
constexpr int kCallTimeoutMs = 10'000;

// Used when no store can be reached at all: by connect() for a missing bus, and by call() for an
// unreachable first call. The detail ends up in the message, so it must not contain a secret.
SecretError no_access(std::string_view detail) {
    return {SecretErrorKind::NoStorageAccess, fmt::format("Couldn't access platform secure storage: {}", detail)};
}
SecretError other(std::string_view detail) {
    return {SecretErrorKind::Other, fmt::format("Platform secure storage failure: {}", detail)};
}
SecretError no_entry() { return {SecretErrorKind::NoEntry, "No matching entry found in secure storage"}; }

// Bus-level failures that mean no credential store can be reached.
bool is_unreachable(std::string_view name) {
    // Strips the common prefix and compares the rest.
    // "org.freedesktop.DBus.Error.Spawn.ChildExited" leaves "Spawn.ChildExited" and counts as
    // unreachable; "org.freedesktop.DBus.Error.NoReply" leaves "NoReply", which is not listed, so
    // a timeout does not.
    constexpr std::string_view prefix = "org.freedesktop.DBus.Error.";
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    return name == "ServiceUnknown" || name == "NameHasNoOwner" || name.starts_with("Spawn.") ||
           name == "NoServer" || name == "FileNotFound" || name == "NotSupported" || name == "Disconnected" ||
           name == "NoSocket" || name == "BadAddress";
}

bool is_dbus_text(std::string_view s) {
    // Both tests are needed: a NUL byte is valid UTF-8, yet it would end a C string early.
    return s.find('\0') == std::string_view::npos && is_valid_utf8(s);
}

// Owns a DBusError, which must be initialized before libdbus writes to it and freed afterwards.
// Copying is disabled because two holders would free the same strings.
struct ErrorHolder {
    DBusError e;
    ErrorHolder() { dbus_error_init(&e); }
    ~ErrorHolder() { dbus_error_free(&e); }
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
    bool set() const { return dbus_error_is_set(&e); }
    std::string name() const { return e.name ? e.name : ""; }
    std::string text() const { return e.message ? e.message : "unknown D-Bus error"; }
};

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Appends one string; false when it cannot be sent as D-Bus text or memory ran out.
bool append_string(DBusMessageIter* it, int type, std::string_view s) {
    if (!is_dbus_text(s)) return false;
    // A string_view need not end in NUL, so a terminated copy is made. libdbus takes the address
    // of the char pointer and copies the text into the message, so the copy may go out of scope on
    // return.
    std::string copy(s);
    const char* p = copy.c_str();
    return dbus_message_iter_append_basic(it, type, &p);
}

// Appends a byte array ("ay"), which carries its own length, so the bytes need neither a
// terminator nor a text check. Empty input gives an array of length zero.
bool append_bytes(DBusMessageIter* it, std::string_view bytes) {
    DBusMessageIter arr;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &arr)) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, static_cast<int>(bytes.size()))) {
        dbus_message_iter_abandon_container(it, &arr);
        return false;
    }
    return dbus_message_iter_close_container(it, &arr);
}

// Appends the map as "a{ss}"; an empty map gives an empty array. On failure, open containers are
// abandoned from the innermost outwards, so the iterator passed in is not left with an open child.
bool append_attributes(DBusMessageIter* it, const SecretAttributes& attributes) {
    DBusMessageIter dict;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &dict)) return false;
    for (const auto& [k, v] : attributes) {
        DBusMessageIter entry;
        // A dict entry takes its types from the enclosing array's signature, so the contained
        // signature is null here.
        if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) {
            dbus_message_iter_abandon_container(it, &dict);
            return false;
        }
        if (!append_string(&entry, DBUS_TYPE_STRING, k) || !append_string(&entry, DBUS_TYPE_STRING, v)) {
            dbus_message_iter_abandon_container(&dict, &entry);
            dbus_message_iter_abandon_container(it, &dict);
            return false;
        }
        if (!dbus_message_iter_close_container(&dict, &entry)) {
            dbus_message_iter_abandon_container(it, &dict);
            return false;
        }
    }
    return dbus_message_iter_close_container(it, &dict);
}

// Reads an array of object paths at the iterator.
std::optional<std::vector<std::string>> read_paths(DBusMessageIter* it) {
    // The element type comes from the signature, so an empty array of paths passes this test and
    // gives an empty vector. nullopt is kept for a value of another type.
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(it) != DBUS_TYPE_OBJECT_PATH)
        return std::nullopt;
    std::vector<std::string> out;
    DBusMessageIter arr;
    dbus_message_iter_recurse(it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_OBJECT_PATH) {
        const char* p = nullptr;
        dbus_message_iter_get_basic(&arr, &p);
        // The pointer refers to memory inside the message; the vector gets its own copy, so the
        // paths outlive the reply.
        out.emplace_back(p);
        dbus_message_iter_next(&arr);
    }
    return out;
}

// The iterator must stand on a string-like value, since nothing is checked here. Callers rely on
// the signature test in call() for that.
std::string read_path(DBusMessageIter* it) {
    const char* p = nullptr;
    dbus_message_iter_get_basic(it, &p);
    return p;
}

}  // namespace

// Holds the connection and the object path of the open session. The path is sent with each
// GetSecret and CreateItem so the provider knows how the secret is transferred.
struct SecretService::Impl {
    DBusConnection* conn = nullptr;
    std::string session;

    ~Impl() {
        if (conn) {
            // A private connection must be closed by its owner before the last reference is
            // dropped. conn is still null when connect() found no bus.
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
    }

    Message new_call(const std::string& path, const char* iface, const char* method) const {
        // The result is null when memory runs out, so each caller tests it before appending
        // arguments.
        return Message(dbus_message_new_method_call(kBusName, path.c_str(), iface, method));
    }

    // Sends the call and waits for the reply. Bus-level unreachability is NoStorageAccess only when
    // `first_call`; afterwards every failure is Other. `err_name` receives the D-Bus error name.
    SecretResult<Message> call(DBusMessage* msg, std::string_view expected_signature, bool first_call = false,
                               std::string* err_name = nullptr) const {
        ErrorHolder err;
        // Blocks for up to 10 seconds per call, and an error reply comes back as null with err
        // filled in. The limit is not shared between calls: read() makes up to three (SearchItems,
        // Unlock, GetSecret), so it can take about 30 seconds.
        Message reply(dbus_connection_send_with_reply_and_block(conn, msg, kCallTimeoutMs, &err.e));
        if (!reply) {
            // Set only when there is no reply. A reply with the wrong signature leaves it
            // untouched, so store() does not take that for a locked collection.
            if (err_name) *err_name = err.name();
            std::string detail = err.set() ? err.text() : "no reply";
            if (first_call && err.set() && is_unreachable(err.name())) return std::unexpected(no_access(detail));
            return std::unexpected(other(detail));
        }
        // This check lets callers step through the arguments without testing each type. A new call
        // must pass the exact signature its reading code expects.
        if (!dbus_message_has_signature(reply.get(), std::string(expected_signature).c_str()))
            return std::unexpected(other(fmt::format("unexpected reply to {}", dbus_message_get_member(msg))));
        return reply;
    }

    // Unlocks the objects without a prompt; Other when a prompt would be needed.
    SecretResult<std::vector<std::string>> unlock(const std::vector<std::string>& paths) const {
        Message msg = new_call(kServicePath, kServiceIface, "Unlock");
        if (!msg) return std::unexpected(other("out of memory"));
        DBusMessageIter it, arr;
        dbus_message_iter_init_append(msg.get(), &it);
        bool ok = dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &arr);
        // Once ok is false, the remaining appends are skipped by short-circuiting, so no step
        // works on a container that failed to open.
        for (const auto& p : paths) ok = ok && append_string(&arr, DBUS_TYPE_OBJECT_PATH, p);
        ok = ok && dbus_message_iter_close_container(&it, &arr);
        if (!ok) return std::unexpected(other("cannot build Unlock request"));
        auto reply = call(msg.get(), "aoo");
        if (!reply) return std::unexpected(reply.error());
        DBusMessageIter r;
        dbus_message_iter_init(reply->get(), &r);
        auto unlocked = read_paths(&r);
        dbus_message_iter_next(&r);
        // The reply holds the unlocked paths and a prompt path, where "/" means no prompt. Asking
        // for one path and getting none back with a real prompt path fails here; so does a "/"
        // with fewer paths than requested.
        if (read_path(&r) != "/" || !unlocked || unlocked->size() != paths.size())
            return std::unexpected(other("the secret store is locked and unlocking it needs a prompt"));
        return *unlocked;
    }

    SecretResult<std::string> default_collection() const {
        Message msg = new_call(kServicePath, kServiceIface, "ReadAlias");
        if (!msg) return std::unexpected(other("out of memory"));
        DBusMessageIter it;
        dbus_message_iter_init_append(msg.get(), &it);
        if (!append_string(&it, DBUS_TYPE_STRING, "default")) return std::unexpected(other("out of memory"));
        auto reply = call(msg.get(), "o");
        if (!reply) return std::unexpected(reply.error());
        DBusMessageIter r;
        dbus_message_iter_init(reply->get(), &r);
        std::string path = read_path(&r);
        // The Secret Service answers "/" when no collection has the alias, so it must not be used
        // as a target for CreateItem.
        if (path == "/") return std::unexpected(other("the secret store has no default collection"));
        return path;
    }

    // Builds the three CreateItem arguments in order: properties "a{sv}", the secret struct
    // "(oayays)" and the replace flag "b". On success the reply holds the item path and a prompt
    // path, which store() still has to check.
    SecretResult<Message> create_item(const std::string& collection, std::string_view label,
                                      const SecretAttributes& attributes, std::string_view secret,
                                      std::string* err_name) const {
        Message msg = new_call(collection, kCollectionIface, "CreateItem");
        if (!msg) return std::unexpected(other("out of memory"));
        DBusMessageIter it, props, entry, var, st;
        dbus_message_iter_init_append(msg.get(), &it);
        bool ok = dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &props);
        // Label
        ok = ok && dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        ok = ok && append_string(&entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Label");
        ok = ok && dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &var);
        ok = ok && append_string(&var, DBUS_TYPE_STRING, label);
        ok = ok && dbus_message_iter_close_container(&entry, &var);
        ok = ok && dbus_message_iter_close_container(&props, &entry);
        // Attributes
        ok = ok && dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        ok = ok && append_string(&entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Attributes");
        ok = ok && dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a{ss}", &var);
        ok = ok && append_attributes(&var, attributes);
        ok = ok && dbus_message_iter_close_container(&entry, &var);
        ok = ok && dbus_message_iter_close_container(&props, &entry);
        ok = ok && dbus_message_iter_close_container(&it, &props);
        // Secret (session, parameters, value, content type)
        ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &st);
        ok = ok && append_string(&st, DBUS_TYPE_OBJECT_PATH, session);
        // The parameters field stays empty because the plain session needs none, but it must be
        // present to keep the struct's signature.
        ok = ok && append_bytes(&st, {});
        ok = ok && append_bytes(&st, secret);
        ok = ok && append_string(&st, DBUS_TYPE_STRING, kContentType);
        ok = ok && dbus_message_iter_close_container(&it, &st);
        // libdbus reads a D-Bus boolean as a 32-bit dbus_bool_t through the pointer, so a one-byte
        // C++ bool would not do. TRUE replaces an item with the same attributes instead of adding
        // a second one.
        dbus_bool_t replace = TRUE;
        ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &replace);
        // A half-built message is simply dropped: libdbus releases open containers with the message.
        if (!ok) return std::unexpected(other("cannot build CreateItem request (label or attributes are not text)"));
        return call(msg.get(), "oo", false, err_name);
    }
};

SecretService::SecretService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defaulted here, where Impl is complete, because
// unique_ptr needs the full type to delete it. A moved-from object has a null impl_, so read() and
// store() must not be called on it.
SecretService::SecretService(SecretService&&) noexcept = default;
SecretService& SecretService::operator=(SecretService&&) noexcept = default;
SecretService::~SecretService() = default;

SecretResult<SecretService> SecretService::connect() {
    auto impl = std::make_unique<Impl>();
    {
        ErrorHolder err;
        // A private connection belongs to this object alone, so closing it or changing its exit
        // behaviour does not affect other libdbus users in the process, as it would on the shared
        // one.
        impl->conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err.e);
        if (!impl->conn) return std::unexpected(no_access(err.set() ? err.text() : "no session bus"));
    }
    // By default libdbus ends the process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(impl->conn, FALSE);

    Message msg = impl->new_call(kServicePath, kServiceIface, "OpenSession");
    if (!msg) return std::unexpected(other("out of memory"));
    DBusMessageIter it, var;
    dbus_message_iter_init_append(msg.get(), &it);
    bool ok = append_string(&it, DBUS_TYPE_STRING, "plain");
    ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &var);
    ok = ok && append_string(&var, DBUS_TYPE_STRING, "");
    ok = ok && dbus_message_iter_close_container(&it, &var);
    if (!ok) return std::unexpected(other("out of memory"));
    // The first message to the provider, and the only one sent with first_call set. A
    // ServiceUnknown error here becomes NoStorageAccess; the same error in a later read() or
    // store() becomes Other.
    auto reply = impl->call(msg.get(), "vo", /*first_call=*/true);
    if (!reply) return std::unexpected(reply.error());
    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    // The first value is the algorithm's output, which plain does not use; the session path
    // follows it.
    dbus_message_iter_next(&r);
    impl->session = read_path(&r);
    return SecretService(std::move(impl));
}

SecretResult<std::string> SecretService::read(const SecretAttributes& attributes) {
    // 1. Find the item; prefer one that is already unlocked.
    Message msg = impl_->new_call(kServicePath, kServiceIface, "SearchItems");
    if (!msg) return std::unexpected(other("out of memory"));
    DBusMessageIter it;
    dbus_message_iter_init_append(msg.get(), &it);
    if (!append_attributes(&it, attributes)) return std::unexpected(other("attributes are not text"));
    auto reply = impl_->call(msg.get(), "aoao");
    if (!reply) return std::unexpected(reply.error());
    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    auto unlocked = read_paths(&r);
    dbus_message_iter_next(&r);
    auto locked = read_paths(&r);
    if (!unlocked || !locked) return std::unexpected(other("unexpected reply to SearchItems"));

    std::string item;
    if (!unlocked->empty()) {
        // When several items match, the first unlocked one wins. Locked matches are considered
        // only if there is no unlocked one, which avoids a needless Unlock call.
        item = unlocked->front();
    } else if (!locked->empty()) {
        // 2. Unlock it when the store allows that without a prompt.
        auto opened = impl_->unlock({locked->front()});
        if (!opened) return std::unexpected(opened.error());
        // Unlocking does not change an item's path, so the path from the search is still the right
        // one.
        item = locked->front();
    } else {
        return std::unexpected(no_entry());
    }

    // 3. Read the secret through the plain session.
    Message get = impl_->new_call(item, kItemIface, "GetSecret");
    if (!get) return std::unexpected(other("out of memory"));
    DBusMessageIter git;
    dbus_message_iter_init_append(get.get(), &git);
    if (!append_string(&git, DBUS_TYPE_OBJECT_PATH, impl_->session)) return std::unexpected(other("out of memory"));
    auto secret_reply = impl_->call(get.get(), "(oayays)");
    if (!secret_reply) return std::unexpected(secret_reply.error());
    DBusMessageIter sr, st, bytes;
    dbus_message_iter_init(secret_reply->get(), &sr);
    // The reply is one struct: session, parameters, value, content type. Two steps forward from
    // its first field reach the value.
    dbus_message_iter_recurse(&sr, &st);
    dbus_message_iter_next(&st);  // session
    dbus_message_iter_next(&st);  // parameters (empty for plain)
    dbus_message_iter_recurse(&st, &bytes);
    const unsigned char* data = nullptr;
    int len = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &len);
    // data points into the reply, so the bytes are copied while secret_reply is alive. The
    // explicit length keeps any NUL byte in the value.
    std::string value(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    if (!is_valid_utf8(value)) return std::unexpected(other("the stored secret is not valid UTF-8 text"));
    return value;
}

SecretResult<void> SecretService::store(std::string_view label, const SecretAttributes& attributes,
                                        std::string_view secret) {
    auto collection = impl_->default_collection();
    if (!collection) return std::unexpected(collection.error());

    std::string err_name;
    auto reply = impl_->create_item(*collection, label, attributes, secret, &err_name);
    // Only a locked collection earns a second attempt; other errors are returned as they are.
    // Unlocking just on this error saves a call in the usual case.
    if (!reply && err_name == kLockedError) {
        // The default collection is locked: unlock it when that needs no prompt, then try once more.
        auto opened = impl_->unlock({*collection});
        if (!opened) return std::unexpected(opened.error());
        // No error name is requested this time, so a collection that is locked again ends in an
        // error rather than a loop.
        reply = impl_->create_item(*collection, label, attributes, secret, nullptr);
    }
    if (!reply) return std::unexpected(reply.error());

    DBusMessageIter r;
    dbus_message_iter_init(reply->get(), &r);
    dbus_message_iter_next(&r);
    // A reply alone does not mean the item was stored: a prompt path other than "/" means the
    // provider is waiting for the user, so it is reported as a failure.
    if (read_path(&r) != "/") return std::unexpected(other("storing the secret needs a prompt"));
    return {};
}

}  // namespace kestrix
