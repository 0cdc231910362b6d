#pragma once
/*
 * Every code the TLS toolkit layer returns, and every certificate validation
 * value it records under TRZ_CERT_VALIDATION_ERROR, with the text that
 * trz_strerror gives for it. This list is the one place they are written down.
 *
 * Which call returns what:
 *   trz_environment_init   407 label not in the key ring (server environments
 *                          and client environments with a label), 408 key ring
 *                          or stash file unusable or the stash password does
 *                          not open a key, 404 a key-ring certificate too weak
 *                          for the security level, 429 PKCS#11 asked for,
 *                          5 no protocol version or no cipher left.
 *   trz_secure_soc_init    414 the partner's certificate failed validation
 *                          (TRZ_CERT_VALIDATION_ERROR and
 *                          TRZ_VALIDATION_FAILURE_CERT tell which and why),
 *                          403 a server that requires a client certificate
 *                          received none, 420 the partner ended the handshake
 *                          with an alert or closed the connection, 406 an I/O
 *                          callback failed, 410 the partner sent something that
 *                          is not a TLS handshake we share (bad record, wrong
 *                          version, no common cipher), 502 the handshake
 *                          deadline passed or a callback reported EAGAIN, 407
 *                          the label chosen for the connection is not in the
 *                          key ring, or the code the client-certificate
 *                          selection callback returned; with
 *                          TRZ_HANDSHAKE_STEPS set, 503 while the handshake
 *                          waits for the partner (call again to go on).
 *   trz_secure_soc_read,   502 nothing arrived within the read callback's own
 *   trz_secure_soc_write   time-out (EAGAIN), 420 the partner closed the
 *                          connection, 406 an I/O callback failed, 410 a bad
 *                          record.
 *   trz_attribute_*        2, 3, 4, 5, 6, 7 for bad calls; 403 from
 *                          trz_attribute_get_cert_info when there is no such
 *                          certificate.
 */

/* X(name, code, text) */
#define TRZ_RESULT_CODE_LIST(X)                                                                   \
    X(TRZ_OK, 0, "Success.")                                                                      \
    X(TRZ_ERR_BAD_PARAMETER, 2, "A required argument is missing or out of range.")                \
    X(TRZ_ERR_BAD_HANDLE, 3, "The handle is not an open environment or secure connection.")       \
    X(TRZ_ERR_BAD_ATTRIBUTE, 4, "The attribute is not known for this kind of handle.")            \
    X(TRZ_ERR_BAD_VALUE, 5, "The attribute value is not allowed.")                                \
    X(TRZ_ERR_BAD_STATE, 6, "The call is not allowed in the handle's present state.")             \
    X(TRZ_ERR_UNSUPPORTED, 7,                                                                     \
      "The feature is not available: certificate stores, SSL V3 and LDAP are not supported.")     \
    X(TRZ_ERR_CRYPTO, 9, "A cryptographic operation failed.")                                     \
    X(TRZ_ERROR_UNKNOWN_ERROR, 12, "Unknown error.")                                              \
    X(TRZ_ERR_NO_CERTIFICATE, 403, "No certificate was received.")                                \
    X(TRZ_ERR_BAD_CERTIFICATE, 404, "A certificate of the key ring cannot be used.")              \
    X(TRZ_ERR_SOCKET_IO, 406, "An I/O error occurred on the connection.")                         \
    X(TRZ_ERR_BAD_KEYFILE_LABEL, 407, "The label is not in the key ring.")                        \
    X(TRZ_ERR_BAD_KEYFILE_PASSWORD, 408,                                                          \
      "The key ring or its stash file is incorrect, or the stash password does not open a key.")  \
    X(TRZ_ERR_BAD_MESSAGE, 410, "Received a bad message or connection attempt.")                  \
    X(TRZ_ERR_BAD_PEER_CERTIFICATE, 414, "The partner's certificate did not pass validation.")    \
    X(TRZ_ERR_SOCKET_CLOSED, 420, "The partner ended or closed the connection.")                  \
    X(TRZ_ERR_PKCS11_LIBRARY_NOT_LOADED, 429, "PKCS#11 support is not available.")                \
    X(TRZ_ERR_PKCS11_BAD_PASSWORD, 432, "The PKCS#11 token password was refused.")                \
    X(TRZ_WOULD_BLOCK, 502, "The operation did not complete within its time limit.")              \
    X(TRZ_HANDSHAKE_PENDING, 503, "The handshake waits for the partner's next bytes.")            \
    /* Values of TRZ_CERT_VALIDATION_ERROR (0: none) */                                           \
    X(TRZ_VALIDATE_FAILED, 575001, "The certificate is not valid.")                               \
    X(TRZ_VALIDATE_CHAIN_NOT_TRUSTED, 575010, "The certificate chain is not trusted.")            \
    X(TRZ_VALIDATE_EXPIRED, 575018, "The certificate has expired or is not yet valid.")           \
    X(TRZ_VALIDATE_REVOKED, 575032, "The certificate has been revoked.")                          \
    X(TRZ_VALIDATE_CRL_UNAVAILABLE, 575040, "The certificate revocation list is not available.")

#define TRZ_RESULT_CODE_ENUM_ENTRY(name, code, text) name = code,
enum trz_result_code { TRZ_RESULT_CODE_LIST(TRZ_RESULT_CODE_ENUM_ENTRY) };
#undef TRZ_RESULT_CODE_ENUM_ENTRY
