#pragma once
// The table of the TLS toolkit's entry points (platform/TrzToolkit.h). Every
// call of the TLS layer goes through it, so that a test can put a fake in
// place of one entry and see what the layer does with its result.
#include "platform/TrzToolkit.h"

namespace SSL {

struct SslTrzWrapper {
    decltype(&::trz_environment_open) environment_open;
    decltype(&::trz_environment_init) environment_init;
    decltype(&::trz_environment_close) environment_close;
    decltype(&::trz_attribute_set_buffer) attribute_set_buffer;
    decltype(&::trz_attribute_set_enum) attribute_set_enum;
    decltype(&::trz_attribute_set_numeric_value) attribute_set_numeric_value;
    decltype(&::trz_attribute_set_callback) attribute_set_callback;
    decltype(&::trz_attribute_get_buffer) attribute_get_buffer;
    decltype(&::trz_attribute_get_numeric_value) attribute_get_numeric_value;
    decltype(&::trz_attribute_get_data) attribute_get_data;
    decltype(&::trz_attribute_get_cert_info) attribute_get_cert_info;
    decltype(&::trz_get_cert_by_label) get_cert_by_label;
    decltype(&::trz_secure_soc_open) secure_soc_open;
    decltype(&::trz_secure_soc_init) secure_soc_init;
    decltype(&::trz_secure_soc_read) secure_soc_read;
    decltype(&::trz_secure_soc_write) secure_soc_write;
    decltype(&::trz_secure_soc_close) secure_soc_close;
    decltype(&::trz_strerror) strerror;

    // The process's table, filled with the toolkit's entry points on first
    // use.
    static SslTrzWrapper& getInstance();
    // Puts the toolkit's entry points back into every entry (for tests).
    static void reset();
};

}  // namespace SSL
