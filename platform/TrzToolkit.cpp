// The toolkit's C entry points: they check the handle and the arguments and
// hand the call to the environment or the connection behind it. No exception
// leaves them.
#include "platform/TrzToolkit.h"

#include "platform/TrzConnection.h"
#include "platform/TrzEnvironment.h"

#include <openssl/ssl.h>

#include <cstring>
#include <memory>

using trz::Connection;
using trz::Environment;
using trz::EnvironmentHandle;

namespace {

EnvironmentHandle* environmentHandleOf(trz_handle handle) {
    return handle != nullptr && handle->kind == trz_object::Kind::Environment ? static_cast<EnvironmentHandle*>(handle)
                                                                              : nullptr;
}

Environment* environmentOf(trz_handle handle) {
    EnvironmentHandle* holder = environmentHandleOf(handle);
    return holder != nullptr ? holder->environment.get() : nullptr;
}

Connection* connectionOf(trz_handle handle) {
    return handle != nullptr && handle->kind == trz_object::Kind::Connection ? static_cast<Connection*>(handle)
                                                                             : nullptr;
}

template <typename Body>
int guarded(Body body) {
    try {
        return body();
    } catch (...) {
        return TRZ_ERROR_UNKNOWN_ERROR;
    }
}

}  // namespace

extern "C" {

int trz_environment_open(trz_handle* environment) {
    if (environment == nullptr) return TRZ_ERR_BAD_PARAMETER;
    *environment = nullptr;
    return guarded([&] {
        // The machine's OpenSSL configuration decides nothing here.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        auto holder = std::make_unique<EnvironmentHandle>();
        if (holder->environment->context() == nullptr) return static_cast<int>(TRZ_ERR_CRYPTO);
        *environment = holder.release();
        return static_cast<int>(TRZ_OK);
    });
}

int trz_environment_init(trz_handle environment) {
    Environment* target = environmentOf(environment);
    if (target == nullptr) return TRZ_ERR_BAD_HANDLE;
    return guarded([&] { return target->init(); });
}

int trz_environment_close(trz_handle* environment) {
    if (environment == nullptr) return TRZ_ERR_BAD_PARAMETER;
    EnvironmentHandle* holder = environmentHandleOf(*environment);
    if (holder == nullptr) return TRZ_ERR_BAD_HANDLE;
    std::unique_ptr<EnvironmentHandle> closing(holder);
    *environment = nullptr;
    return TRZ_OK;
}

int trz_attribute_set_buffer(trz_handle handle, int id, const void* bytes, int length) {
    if (bytes == nullptr || length < 0) return TRZ_ERR_BAD_PARAMETER;
    if (length == 0) length = static_cast<int>(std::strlen(static_cast<const char*>(bytes)));
    return guarded([&] {
        if (Environment* environment = environmentOf(handle)) {
            return environment->setBuffer(id, std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length)));
        }
        if (Connection* connection = connectionOf(handle)) return connection->setBuffer(id, bytes, length);
        return static_cast<int>(TRZ_ERR_BAD_HANDLE);
    });
}

int trz_attribute_set_enum(trz_handle handle, int id, int value) {
    if (Environment* environment = environmentOf(handle)) return environment->setEnum(id, value);
    return connectionOf(handle) != nullptr ? TRZ_ERR_BAD_ATTRIBUTE : TRZ_ERR_BAD_HANDLE;
}

int trz_attribute_set_numeric_value(trz_handle handle, int id, int value) {
    if (Environment* environment = environmentOf(handle)) return environment->setNumber(id, value);
    if (Connection* connection = connectionOf(handle)) return connection->setNumber(id, value);
    return TRZ_ERR_BAD_HANDLE;
}

int trz_attribute_set_callback(trz_handle handle, int id, const void* callback) {
    if (Environment* environment = environmentOf(handle)) return environment->setCallback(id, callback);
    if (Connection* connection = connectionOf(handle)) return connection->setCallback(id, callback);
    return TRZ_ERR_BAD_HANDLE;
}

int trz_attribute_get_buffer(trz_handle handle, int id, const char** bytes, int* length) {
    if (bytes == nullptr) return TRZ_ERR_BAD_PARAMETER;
    *bytes = nullptr;
    if (length != nullptr) *length = 0;
    if (Environment* environment = environmentOf(handle)) return environment->getBuffer(id, bytes, length);
    if (Connection* connection = connectionOf(handle)) return connection->getBuffer(id, bytes, length);
    return TRZ_ERR_BAD_HANDLE;
}

int trz_attribute_get_numeric_value(trz_handle handle, int id, int* value) {
    if (value == nullptr) return TRZ_ERR_BAD_PARAMETER;
    *value = 0;
    if (Environment* environment = environmentOf(handle)) return environment->getNumber(id, value);
    if (Connection* connection = connectionOf(handle)) return connection->getNumber(id, value);
    return TRZ_ERR_BAD_HANDLE;
}

int trz_attribute_get_data(trz_handle handle, int id, const trz_key_label_node** list) {
    if (list == nullptr) return TRZ_ERR_BAD_PARAMETER;
    *list = nullptr;
    Environment* environment = environmentOf(handle);
    Connection* connection = connectionOf(handle);
    if (environment == nullptr && connection == nullptr) return TRZ_ERR_BAD_HANDLE;
    if (id != TRZ_DATA_ID_SUPPORTED_KEYS) return TRZ_ERR_BAD_ATTRIBUTE;
    if (connection != nullptr) {
        *list = connection->keyLabels();
        return TRZ_OK;
    }
    if (!environment->initialised()) return TRZ_ERR_BAD_STATE;
    *list = environment->keyLabels();
    return TRZ_OK;
}

int trz_attribute_get_cert_info(trz_handle connection, int id, const trz_cert_element** elements, int* count) {
    if (elements == nullptr || count == nullptr) return TRZ_ERR_BAD_PARAMETER;
    *elements = nullptr;
    *count = 0;
    Connection* target = connectionOf(connection);
    if (target == nullptr) return TRZ_ERR_BAD_HANDLE;
    return guarded([&] { return target->certificateInfo(id, elements, count); });
}

int trz_get_cert_by_label(trz_handle environment, const char* label, const trz_cert_element** elements, int* count) {
    if (label == nullptr || elements == nullptr || count == nullptr) return TRZ_ERR_BAD_PARAMETER;
    *elements = nullptr;
    *count = 0;
    Environment* target = environmentOf(environment);
    if (target == nullptr) return TRZ_ERR_BAD_HANDLE;
    if (!target->initialised()) return TRZ_ERR_BAD_STATE;
    return guarded([&] { return target->certificateByLabel(label, elements, count); });
}

int trz_secure_soc_open(trz_handle environment, trz_handle* connection) {
    if (connection == nullptr) return TRZ_ERR_BAD_PARAMETER;
    *connection = nullptr;
    EnvironmentHandle* holder = environmentHandleOf(environment);
    if (holder == nullptr) return TRZ_ERR_BAD_HANDLE;
    if (!holder->environment->initialised()) return TRZ_ERR_BAD_STATE;
    return guarded([&] {
        auto made = std::make_unique<Connection>(holder->environment);
        if (!made->made()) return static_cast<int>(TRZ_ERR_CRYPTO);
        *connection = made.release();
        return static_cast<int>(TRZ_OK);
    });
}

int trz_secure_soc_init(trz_handle connection) {
    Connection* target = connectionOf(connection);
    if (target == nullptr) return TRZ_ERR_BAD_HANDLE;
    return guarded([&] { return target->handshake(); });
}

int trz_secure_soc_read(trz_handle connection, void* buffer, int size, int* count) {
    if (count == nullptr) return TRZ_ERR_BAD_PARAMETER;
    *count = 0;
    Connection* target = connectionOf(connection);
    if (target == nullptr) return TRZ_ERR_BAD_HANDLE;
    return guarded([&] { return target->read(buffer, size, count); });
}

int trz_secure_soc_write(trz_handle connection, const void* bytes, int length, int* count) {
    if (count == nullptr) return TRZ_ERR_BAD_PARAMETER;
    *count = 0;
    Connection* target = connectionOf(connection);
    if (target == nullptr) return TRZ_ERR_BAD_HANDLE;
    return guarded([&] { return target->write(bytes, length, count); });
}

int trz_secure_soc_close(trz_handle* connection) {
    if (connection == nullptr) return TRZ_ERR_BAD_PARAMETER;
    Connection* target = connectionOf(*connection);
    if (target == nullptr) return TRZ_ERR_BAD_HANDLE;
    guarded([&] {
        target->shutdown();
        return static_cast<int>(TRZ_OK);
    });
    std::unique_ptr<Connection> closing(target);
    *connection = nullptr;
    return TRZ_OK;
}

const char* trz_strerror(int code) {
    switch (code) {
#define TRZ_RESULT_CODE_TEXT(name, value, text) \
    case value:                                 \
        return text;
        TRZ_RESULT_CODE_LIST(TRZ_RESULT_CODE_TEXT)
#undef TRZ_RESULT_CODE_TEXT
    default:
        return "Unknown result code.";
    }
}

}  // extern "C"
