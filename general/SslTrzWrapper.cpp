// The table of the TLS toolkit's entry points.
#include "general/SslTrzWrapper.h"

namespace SSL {

namespace {

// Fills the table of toolkit entry points and hands out the process's single copy. The
// initialisers are positional, so their order must stay that of the struct's members; swapping two
// entries of the same function type would still compile.
SslTrzWrapper toolkitEntries() {
    return {::trz_environment_open,
            ::trz_environment_init,
            ::trz_environment_close,
            ::trz_attribute_set_buffer,
            ::trz_attribute_set_enum,
            ::trz_attribute_set_numeric_value,
            ::trz_attribute_set_callback,
            ::trz_attribute_get_buffer,
            ::trz_attribute_get_numeric_value,
            ::trz_attribute_get_data,
            ::trz_attribute_get_cert_info,
            ::trz_get_cert_by_label,
            ::trz_secure_soc_open,
            ::trz_secure_soc_init,
            ::trz_secure_soc_read,
            ::trz_secure_soc_write,
            ::trz_secure_soc_close,
            ::trz_strerror};
}

}  // namespace

SslTrzWrapper& SslTrzWrapper::getInstance() {
    static SslTrzWrapper table = toolkitEntries();
    return table;
}

// Assigns into the existing object, so references taken earlier see the restored entries.
void SslTrzWrapper::reset() { getInstance() = toolkitEntries(); }

}  // namespace SSL
