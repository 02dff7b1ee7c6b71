// The credential vault on Linux: one item in the user's default Secret Service collection
// (gnome-keyring, KWallet and KeePassXC serve it), reached through libsecret. The item carries the
// attributes "service" and "account"; its secret is the token as UTF-8 text.
#include "vault/credential_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace kelvra {
namespace {

const SecretSchema kSchema = {
    "app.kelvra.vid.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct ErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableUnref {
    void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

TablePtr attributesFor(const std::string& service, const std::string& account) {
    // The table borrows the strings; the caller keeps them alive for the call.
    TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
}

// The vault is missing or refuses access: no session bus, no Secret Service on it, or a locked
// collection the user did not unlock. Everything else is a failure of the vault.
bool isAccessFailure(const GError& error) {
    if (error.domain == G_DBUS_ERROR) {
        switch (error.code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
        }
    }
    if (error.domain == G_IO_ERROR) {
        // No bus address, a bus that is gone, a refused connection, a dismissed unlock prompt.
        return error.code == G_IO_ERROR_NOT_FOUND || error.code == G_IO_ERROR_CONNECTION_REFUSED ||
               error.code == G_IO_ERROR_CLOSED || error.code == G_IO_ERROR_CANCELLED ||
               error.code == G_IO_ERROR_FAILED || error.code == G_IO_ERROR_NOT_CONNECTED ||
               error.code == G_IO_ERROR_PERMISSION_DENIED;
    }
    if (error.domain == SECRET_ERROR) {
        return error.code == SECRET_ERROR_IS_LOCKED;
    }
    return false;
}

[[noreturn]] void fail(const ErrorPtr& error) {
    std::string description = error->message ? error->message : "unknown error";
    if (isAccessFailure(*error)) {
        throw vaultUnavailable(description);
    }
    throw vaultFailure(description);
}

class SecretServiceVault final : public CredentialVault {
public:
    std::optional<SecretText> read(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        const auto attributes = attributesFor(s, a);
        GError* raw = nullptr;
        ValuePtr value(secret_password_lookupv_binary_sync(&kSchema, attributes.get(), nullptr, &raw));
        ErrorPtr error(raw);
        if (error) {
            fail(error);
        }
        if (!value) {
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // SecretValue keeps its bytes in non-pageable memory and clears them when released.
        return SecretText(std::string(bytes, length));
    }

    void write(std::string_view service, std::string_view account, std::string_view secret) override {
        const std::string s(service), a(account);
        const auto attributes = attributesFor(s, a);
        const std::string label = a + "." + s;
        // secret_value_new copies the bytes into its own clearing memory.
        ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        GError* raw = nullptr;
        secret_password_storev_binary_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           value.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) {
            fail(error);
        }
    }

    void remove(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        const auto attributes = attributesFor(s, a);
        GError* raw = nullptr;
        secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) {
            fail(error);
        }
    }
};

} // namespace

std::unique_ptr<CredentialVault> makePlatformVault() { return std::make_unique<SecretServiceVault>(); }

} // namespace kelvra
