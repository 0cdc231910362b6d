#pragma once
/*
 * The TLS toolkit: environments that carry a key ring and the TLS settings,
 * and secure connections opened on them whose records travel through the
 * program's own I/O callbacks over a socket the program owns. Built on
 * OpenSSL's libssl; nothing of OpenSSL shows through this interface.
 *
 * Every call returns an int code, TRZ_OK (0) for success; the codes and their
 * texts are listed in platform/TrzResultCodes.h and trz_strerror gives the
 * text of any of them.
 *
 * An environment is opened, given its attributes (key ring, stash, label,
 * session type, protocol versions, ciphers, revocation options...), and then
 * initialised once: initialisation reads the key ring and fixes the settings.
 * Connections are opened on an initialised environment, given their
 * descriptor, I/O callbacks and user data, and then trz_secure_soc_init runs
 * the whole handshake through the callbacks. An environment may be closed
 * while connections opened on it are still open; it ends with the last of them.
 *
 * One connection is used by one thread at a time; one environment may serve
 * connections on several threads.
 *
 * The key ring file format is described in platform/TrzKeyRing.h;
 * trzzuxs_path (platform/ToolkitPath.h) gives the crypto library's directory.
 */
#include "platform/ToolkitPath.h"
#include "platform/TrzResultCodes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An environment or a secure connection. */
typedef struct trz_object* trz_handle;

/* Attribute ids. The comment says which handle takes it (env, conn), of what
 * kind it is and what it does. */
enum trz_attribute_id {
    /* Buffers */
    TRZ_USER_DATA = 200,              /* conn, set: bytes (at most 64) copied and handed to the I/O
                                         callbacks; an object's address takes sizeof(void*) bytes */
    TRZ_KEYRING_FILE = 201,           /* env, set/get: key ring path */
    TRZ_KEYRING_LABEL = 203,          /* env, conn, set/get: label of the key to present */
    TRZ_KEYRING_STASH_FILE = 204,     /* env, set/get: stash path; default from the key ring path */
    TRZ_LDAP_SERVER = 209,            /* env, set: "URI" turns on CRLs from HTTP distribution points */
    TRZ_PKCS11_DRIVER_PATH = 213,     /* env, set: accepted and recorded */
    TRZ_PKCS11_TOKEN_LABEL = 214,     /* env, set: accepted and recorded */
    TRZ_PKCS11_TOKEN_PWD = 215,       /* env, set: accepted and recorded */
    TRZ_VALIDATION_FAILURE_CERT = 235, /* conn, get: subject of the certificate that failed validation */
    TRZ_TLSV10_CIPHER_SPECS = 241,    /* env, set: cipher names for TLS 1.0 (see below) */
    TRZ_TLSV11_CIPHER_SPECS = 242,    /* env, set: cipher names for TLS 1.1 */
    TRZ_TLSV12_CIPHER_SPECS = 243,    /* env, set: cipher names for TLS 1.2 */
    TRZ_TLS_SIGNATURE_ALGORITHMS = 245, /* env, set: signature algorithm names (see below) */
    /* Numbers */
    TRZ_FD = 300,                     /* conn, set/get: the socket's descriptor, -1 for none */
    TRZ_CERT_VALIDATION_ERROR = 311,  /* conn, get: a TRZ_VALIDATE_ value, 0 for none */
    TRZ_HTTP_CDP_MAX_RESPONSE_SIZE = 316, /* env, set/get: bytes of one CRL; 0: 204800 */
    TRZ_HTTP_CDP_TIMEOUT = 319,       /* env, set/get: seconds for all CRL fetches of one validation; 0: 5 */
    TRZ_HTTP_CRL_CACHE_SIZE = 327,    /* env, set/get: CRLs kept, 0 for no cache */
    TRZ_HANDSHAKE_TIMEOUT = 340,      /* conn, set/get: milliseconds the whole handshake may take, 0: no limit */
    TRZ_HANDSHAKE_STEPS = 341,        /* conn, set/get: 1: trz_secure_soc_init never waits; it returns
                                         TRZ_HANDSHAKE_PENDING while the partner's bytes are not there
                                         yet, and the next call goes on; the time-out counts from the
                                         first call. 0 (default): the whole handshake in one call */
    /* Enumerations */
    TRZ_SESSION_TYPE = 402,           /* env: TRZ_CLIENT_SESSION (default) or a server session */
    TRZ_PROTOCOL_SSLV3 = 404,         /* env: TRZ_PROTOCOL_DISABLE only */
    TRZ_CC_MODE_DISABLE_PKCS11 = 418, /* env: TRZ_CC_MODE_DISABLE_PKCS11_ON (default) or _OFF */
    TRZ_FIPS_STATE = 420,             /* env: TRZ_FIPS_MODE_ON or _OFF, recorded */
    TRZ_ZUX_FIPS_STATE = 421,         /* env: TRZ_ZUX_FIPS_MODE_ON or _OFF, recorded */
    TRZ_PROTOCOL_TLSV10 = 436,        /* env: TRZ_TRUE enables TLS 1.0 (default TRZ_FALSE) */
    TRZ_PROTOCOL_TLSV11 = 437,        /* env: TRZ_TRUE enables TLS 1.1 (default TRZ_FALSE) */
    TRZ_PROTOCOL_TLSV12 = 438,        /* env: TRZ_TRUE enables TLS 1.2 (default TRZ_TRUE) */
    TRZ_MSCNG = 459,                  /* env: TRZ_FALSE only */
    TRZ_STRICT_SIGALG = 466,          /* env: TRZ_TRUE: peer chains must be signed with SHA-2 */
    TRZ_CBC_PADBYTES = 471,           /* env: TRZ_TRUE or TRZ_FALSE, recorded (padding is always checked) */
    /* Certificates (trz_attribute_get_cert_info) */
    TRZ_CERT_PARTNER = 700,           /* conn: the partner's certificate */
    TRZ_CERT_LOCAL = 701,             /* conn: the certificate this side presented */
    /* Data (trz_attribute_get_data) */
    TRZ_DATA_ID_SUPPORTED_KEYS = 720, /* env, conn: labels of the key ring's keys, in file order */
    /* Callbacks */
    TRZ_IO_CALLBACK = 800,            /* conn: const trz_io_callbacks*, copied */
    TRZ_CLIENT_CERT_CALLBACK = 802,   /* env: trz_cert_select_fn converted to const void* */
    TRZ_PKCS11_CALLBACK = 803         /* env: const trz_pkcs11_callbacks*, accepted */
};

/* Enumeration values. */
enum trz_enum_value {
    TRZ_FALSE = 0,
    TRZ_TRUE = 1,
    TRZ_PROTOCOL_ENABLE = 512,
    TRZ_PROTOCOL_DISABLE = 513,
    TRZ_CC_MODE_DISABLE_PKCS11_ON = 561,
    TRZ_CC_MODE_DISABLE_PKCS11_OFF = 562,
    TRZ_FIPS_MODE_ON = 573,
    TRZ_FIPS_MODE_OFF = 574,
    TRZ_ZUX_FIPS_MODE_ON = 575,
    TRZ_ZUX_FIPS_MODE_OFF = 576,
    TRZ_CLIENT_SESSION = 591,
    TRZ_SERVER_SESSION = 592,              /* no client certificate asked for */
    TRZ_SERVER_SESSION_WITH_CL_AUTH = 594  /* a valid client certificate is required */
};

/* Data ids of certificate elements. */
enum trz_cert_data_id {
    TRZ_CERT_SUBJECT_DNS_NAME = 610,  /* first DNS name of the subject alternative names */
    TRZ_CERT_DN_PRINTABLE = 616,      /* subject distinguished name, RFC 2253 form */
    TRZ_CERT_ISSUER_COMMON_NAME = 650,
    TRZ_CERT_COMMON_NAME = 673,       /* first common name of the subject */
    TRZ_CERT_FINGERPRINT = 684        /* SHA-256 of the DER form, "AB:CD:..." */
};

/* One element of a certificate. `value` is NUL-terminated; `length` is the
 * length of the field as the certificate holds it, which differs from
 * strlen(value) when the field holds a NUL character. */
typedef struct trz_cert_element {
    int data_id;
    const char* value;
    int length;
} trz_cert_element;

/* One node of a label list. */
typedef struct trz_key_label_node {
    const char* label;
    const struct trz_key_label_node* next;
} trz_key_label_node;

/* I/O callbacks: called with the descriptor set under TRZ_FD, a buffer, its
 * length and a pointer to the bytes set under TRZ_USER_DATA (null when none
 * were set). They return the number of bytes moved, 0 for the end of the
 * stream (read), or -1 with errno set; EAGAIN means nothing within the
 * callback's own time-out. The four further entries must be null. */
typedef struct trz_io_callbacks {
    int (*read)(int fd, void* buffer, int length, void* user_data);
    int (*write)(int fd, const void* buffer, int length, void* user_data);
    void (*unused[4])(void);
} trz_io_callbacks;

/* Client certificate selection: called on a connection of a client
 * environment that has no label of its own, when the server asks for a
 * certificate. It may read TRZ_DATA_ID_SUPPORTED_KEYS and set
 * TRZ_KEYRING_LABEL on the connection; the key of that label is presented
 * (none when no label is set). A non-zero result ends the handshake with that
 * code. */
typedef int (*trz_cert_select_fn)(trz_handle connection);

/* PKCS#11 callbacks: accepted for completeness; every entry must be null. */
typedef struct trz_pkcs11_callbacks {
    void (*unused[6])(void);
} trz_pkcs11_callbacks;

/* Environments */
int trz_environment_open(trz_handle* environment);
int trz_environment_init(trz_handle environment);
int trz_environment_close(trz_handle* environment);

/* Attributes. A buffer of length 0 is taken as NUL-terminated text. Values
 * returned by the getters stay valid until the handle is closed or the same
 * attribute is read again. Settings of an environment are refused
 * (TRZ_ERR_BAD_STATE) once it is initialised. */
int trz_attribute_set_buffer(trz_handle handle, int id, const void* bytes, int length);
int trz_attribute_set_enum(trz_handle handle, int id, int value);
int trz_attribute_set_numeric_value(trz_handle handle, int id, int value);
int trz_attribute_set_callback(trz_handle handle, int id, const void* callback);
int trz_attribute_get_buffer(trz_handle handle, int id, const char** bytes, int* length);
int trz_attribute_get_numeric_value(trz_handle handle, int id, int* value);
int trz_attribute_get_data(trz_handle handle, int id, const trz_key_label_node** list);
int trz_attribute_get_cert_info(trz_handle connection, int id, const trz_cert_element** elements,
                                int* count);
int trz_get_cert_by_label(trz_handle environment, const char* label,
                          const trz_cert_element** elements, int* count);

/* Secure connections */
int trz_secure_soc_open(trz_handle environment, trz_handle* connection);
/* Runs the whole handshake, bounded by TRZ_HANDSHAKE_TIMEOUT when set; with
 * TRZ_HANDSHAKE_STEPS, as much of it as the partner's bytes allow. */
int trz_secure_soc_init(trz_handle connection);
/* A null buffer with size 0 reports in *count the bytes already decrypted and
 * waiting, without reading. */
int trz_secure_soc_read(trz_handle connection, void* buffer, int size, int* count);
int trz_secure_soc_write(trz_handle connection, const void* bytes, int length, int* count);
/* Sends the closing alert when the connection is established, then releases it. */
int trz_secure_soc_close(trz_handle* connection);

/* The text of any code of platform/TrzResultCodes.h; never null. */
const char* trz_strerror(int code);

#ifdef __cplusplus
}
#endif

/*
 * Cipher and signature algorithm texts use OpenSSL's names, separated by
 * commas or colons:
 *   ciphers:    "ECDHE-RSA-AES256-GCM-SHA384,ECDHE-ECDSA-AES128-GCM-SHA256"
 *   signatures: "RSA+SHA256,ECDSA+SHA384,rsa_pss_rsae_sha256"
 * A name that OpenSSL does not know is refused with TRZ_ERR_BAD_VALUE.
 * Without a cipher list the layer uses its own: ECDHE with AES-GCM or
 * ChaCha20-Poly1305, plus ECDHE with AES-CBC-SHA when TLS 1.0 or 1.1 is on.
 */
