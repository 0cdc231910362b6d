// The cryptographic library over OpenSSL: initialisation and its failures,
// the status record, the FIPS switch, the generator, digests, HMAC and the
// Blowfish cipher contexts.
#include "platform/CryptoLibrary.h"
#include "platform/ToolkitPath.h"
#include "tests/support/HexBytes.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using testsupport::Bytes;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

// Drives the library through its C functions, from finding the provider directory to digests, HMAC
// and Blowfish. A context is made by ZUX_Init, may then have its FIPS switch set, and must be
// attached before the cryptographic calls work; ZUX_Cleanup ends it. Calls report failure by 0,
// null or ZUX_FAILURE and leave the reason in a status record, which the tests read at once
// because a later call replaces it. The fixture does the start and end of this sequence and offers
// helpers for whole digest and cipher runs.
std::string modulesDirectory() {
    char directory[1024];
    EXPECT_GT(trzzuxs_path(directory, sizeof directory), 0);
    return directory;
}

// Copies the record kept in the context, that is, the outcome of the latest call made on it.
ZUX_STATUS statusOf(ZUX_CONTEXT* context) {
    ZUX_STATUS status;
    ZUX_GetStatus(context, &status);
    return status;
}

// A library context made and attached for one test.
class CryptoLibrary : public ::testing::Test {
protected:
    // Fatal checks stop a test here, since nothing after a failed initialisation or attach could
    // give a meaningful result.
    void SetUp() override {
        ZUX_STATUS status;
        context = ZUX_Init(&status, modulesDirectory().c_str());
        ASSERT_NE(context, nullptr) << status.description;
        ASSERT_EQ(ZUX_Attach(context, &status), ZUX_SUCCESS) << status.description;
    }
    void TearDown() override { ZUX_Cleanup(context, nullptr); }

    // Holds for the latest call only: an earlier failure does not show once a later call has
    // succeeded.
    void expectOk() {
        ZUX_STATUS status = statusOf(context);
        EXPECT_EQ(status.major, ZUX_OK) << status.description;
        EXPECT_STREQ(status.description, "");
    }

    // Goes through lookup, context, init, update and final in the order they need, and returns the
    // digest as upper-case hex. An unknown name fails the check on the handle.
    std::string digestHex(const char* name, const std::string& data) {
        const ZUX_EVP_MD* digest = ZUX_EVP_get_digestbyname(context, name);
        EXPECT_NE(digest, nullptr);
        ZUX_EVP_MD_CTX* digestContext = ZUX_EVP_MD_CTX_new(context);
        EXPECT_EQ(ZUX_EVP_DigestInit(context, digestContext, digest), 1);
        EXPECT_EQ(ZUX_EVP_DigestUpdate(context, digestContext, data.data(), static_cast<int>(data.size())), 1);
        // Large enough for the digests used here, 16 bytes for MD5 and 20 for SHA1.
        unsigned char out[64];
        unsigned int length = 0;
        EXPECT_EQ(ZUX_EVP_DigestFinal(context, digestContext, out, &length), 1);
        // The length written by the final step must agree with the size the digest declares.
        EXPECT_EQ(static_cast<int>(length), ZUX_EVP_MD_size(context, digest));
        ZUX_EVP_MD_CTX_free(context, digestContext);
        return toHex(out, length);
    }

    // Runs one cipher operation of the Blowfish CBC cipher over `in`; the
    // result and the status of the final step go to `finalResult` and `finalStatus`.
    Bytes blowfish(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, int padding, int* finalResult,
                   ZUX_STATUS* finalStatus = nullptr) {
        const ZUX_EVP_CIPHER* cipher = ZUX_EVP_get_cipherbyname(context, "blowfish");
        EXPECT_NE(cipher, nullptr);
        ZUX_EVP_CIPHER_CTX* cipherContext = ZUX_EVP_CIPHER_CTX_new(context);
        auto init = encrypt ? ZUX_EVP_EncryptInit : ZUX_EVP_DecryptInit;
        // The first init chooses the cipher without a key. Blowfish takes keys of different
        // lengths, so the length has to be set before the key is handed over by the second init.
        EXPECT_EQ(init(context, cipherContext, cipher, nullptr, nullptr), 1);
        EXPECT_EQ(ZUX_EVP_CIPHER_CTX_cipher(context, cipherContext), cipher);
        EXPECT_EQ(ZUX_EVP_CIPHER_CTX_set_padding(context, cipherContext, padding), 1);
        EXPECT_EQ(ZUX_EVP_CIPHER_CTX_set_key_length(context, cipherContext, static_cast<int>(key.size())), 1);
        // A null cipher keeps the one chosen above, together with its padding and key length. An
        // empty iv is passed as null.
        EXPECT_EQ(init(context, cipherContext, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
        // Padding can add up to one block of 8 bytes: 8 bytes in become 16 out.
        Bytes out(in.size() + 8);
        int produced = 0;
        auto update = encrypt ? ZUX_EVP_EncryptUpdate : ZUX_EVP_DecryptUpdate;
        EXPECT_EQ(update(context, cipherContext, out.data(), &produced, in.data(), static_cast<int>(in.size())), 1);
        int last = 0;
        // The result is passed back rather than checked, because the padding test expects this
        // step to fail.
        auto final = encrypt ? ZUX_EVP_EncryptFinal : ZUX_EVP_DecryptFinal;
        *finalResult = final(context, cipherContext, out.data() + produced, &last);
        // Read before the cipher context is freed, as another library call could replace the
        // record.
        if (finalStatus != nullptr) ZUX_GetStatus(context, finalStatus);
        // Cuts the spare room: 32 bytes without padding give 32, not 40.
        out.resize(static_cast<std::size_t>(produced + last));
        ZUX_EVP_CIPHER_CTX_free(context, cipherContext);
        return out;
    }

    ZUX_CONTEXT* context = nullptr;
};

}  // namespace

TEST(CryptoLibraryInit, LoadsTheProvidersFromTheToolkitDirectory) {
    ZUX_STATUS status;
    ZUX_CONTEXT* context = ZUX_Init(&status, modulesDirectory().c_str());
    ASSERT_NE(context, nullptr) << status.description;
    EXPECT_EQ(status.major, ZUX_OK);
    // The caller's record and the one inside the new context both report success.
    EXPECT_EQ(statusOf(context).major, ZUX_OK);
    ZUX_Cleanup(context, &status);
    EXPECT_EQ(status.major, ZUX_OK);
}

TEST(CryptoLibraryInit, ADirectoryWithoutTheLegacyProviderFailsClearly) {
    // The directory exists, so the failure comes from loading the provider and is reported as an
    // OpenSSL error, not as one of the system.
    testsupport::TempDir empty;
    ZUX_STATUS status;
    EXPECT_EQ(ZUX_Init(&status, empty.path().c_str()), nullptr);
    EXPECT_EQ(status.major, ZUX_OPENSSL_ERROR);
    std::string description = status.description;
    EXPECT_NE(description.find("the \"legacy\" provider (Blowfish) could not be loaded from \"" + empty.path() + "\""),
              std::string::npos)
        << description;
}

// The minor code carries the errno value and the description names the directory, so a wrong
// installation path can be recognised from the message.
TEST(CryptoLibraryInit, AMissingOrPlainFileDirectoryIsAnOsError) {
    testsupport::TempDir dir;
    std::string file = dir.write("plain", "x");
    struct Case {
        std::string directory;
        // A path that leads through a plain file gives ENOTDIR, like the file itself; ENOENT is
        // left for a name that does not exist.
        int error;
    } cases[] = {{dir.file("missing"), ENOENT}, {file, ENOTDIR}, {file + "/below", ENOTDIR}};
    for (const Case& c : cases) {
        ZUX_STATUS status;
        EXPECT_EQ(ZUX_Init(&status, c.directory.c_str()), nullptr) << c.directory;
        EXPECT_EQ(status.major, ZUX_OS_ERROR) << c.directory;
        EXPECT_EQ(status.minor, c.error) << c.directory;
        EXPECT_NE(std::string(status.description).find(c.directory), std::string::npos) << status.description;
    }
    ZUX_STATUS status;
    // A null directory is a wrong argument, so it gives ZUX_ERROR and not the code for system
    // errors.
    EXPECT_EQ(ZUX_Init(&status, nullptr), nullptr);
    EXPECT_EQ(status.major, ZUX_ERROR);
}

TEST(CryptoLibraryInit, FipsSwitchIsRecordedBeforeAttachOnly) {
    ZUX_STATUS status;
    ZUX_CONTEXT* context = ZUX_Init(&status, modulesDirectory().c_str());
    ASSERT_NE(context, nullptr);
    // The switch is off until it is set.
    EXPECT_STREQ(ZUX_GetValue(context, &status, ZUX_FIPS_APPROVED_MODE), "off");
    EXPECT_EQ(ZUX_SetValue(context, &status, ZUX_FIPS_APPROVED_MODE, "on"), ZUX_SUCCESS);
    EXPECT_EQ(status.major, ZUX_OK);
    EXPECT_STREQ(ZUX_GetValue(context, &status, ZUX_FIPS_APPROVED_MODE), "on");

    // Only the failure differs: a wrong value and an unknown setting have minor codes of their
    // own.
    EXPECT_EQ(ZUX_SetValue(context, &status, ZUX_FIPS_APPROVED_MODE, "yes"), ZUX_FAILURE);
    EXPECT_EQ(status.major, ZUX_ERROR);
    EXPECT_EQ(status.minor, ZUX_ERR_BAD_VALUE);
    EXPECT_EQ(ZUX_SetValue(context, &status, 99, "on"), ZUX_FAILURE);
    EXPECT_EQ(status.minor, ZUX_ERR_UNKNOWN_VALUE);
    // Neither refused call changed the recorded value.
    EXPECT_STREQ(ZUX_GetValue(context, &status, ZUX_FIPS_APPROVED_MODE), "on");

    // Attaching fixes the settings. From here on the switch can be read but not set, and a second
    // attach is refused as well.
    EXPECT_EQ(ZUX_Attach(context, &status), ZUX_SUCCESS);
    EXPECT_EQ(ZUX_SetValue(context, &status, ZUX_FIPS_APPROVED_MODE, "off"), ZUX_FAILURE);
    EXPECT_EQ(ZUX_Attach(context, &status), ZUX_FAILURE);
    EXPECT_STREQ(ZUX_GetValue(context, &status, ZUX_FIPS_APPROVED_MODE), "on");
    ZUX_Cleanup(context, nullptr);
}

TEST(CryptoLibraryInit, NothingWorksBeforeAttach) {
    ZUX_STATUS status;
    ZUX_CONTEXT* context = ZUX_Init(&status, modulesDirectory().c_str());
    ASSERT_NE(context, nullptr);
    unsigned char buffer[8];
    // Calls that return a number fail with 0, those that return a pointer with null; both leave
    // ZUX_ERR_NOT_ATTACHED in the context.
    EXPECT_EQ(ZUX_RAND_bytes(context, buffer, 8), 0);
    EXPECT_EQ(statusOf(context).major, ZUX_ERROR);
    EXPECT_EQ(statusOf(context).minor, ZUX_ERR_NOT_ATTACHED);
    EXPECT_EQ(ZUX_EVP_get_digestbyname(context, "MD5"), nullptr);
    EXPECT_EQ(ZUX_EVP_CIPHER_CTX_new(context), nullptr);
    EXPECT_EQ(statusOf(context).minor, ZUX_ERR_NOT_ATTACHED);
    ZUX_Cleanup(context, nullptr);
    // Without a context there is no record to copy, so the caller's record is filled with an error
    // instead of being left as it was.
    ZUX_GetStatus(nullptr, &status);
    EXPECT_EQ(status.major, ZUX_ERROR);
}

TEST_F(CryptoLibrary, SeedIsOnlyAddedInput) {
    // Two contexts seeded alike must still give different bytes: the
    // generator draws on the system, the seed only adds to it.
    ZUX_STATUS status;
    ZUX_CONTEXT* other = ZUX_Init(&status, modulesDirectory().c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(ZUX_Attach(other, &status), ZUX_SUCCESS);
    // Three bytes are given and the other 77 are zero; what counts is that both contexts get the
    // same seed.
    const unsigned char seed[80] = {1, 2, 3};
    ASSERT_EQ(ZUX_RAND_seed(context, seed, sizeof seed), 1);
    ASSERT_EQ(ZUX_RAND_seed(other, seed, sizeof seed), 1);
    unsigned char first[32] = {}, second[32] = {};
    ASSERT_EQ(ZUX_RAND_bytes(context, first, sizeof first), 1);
    ASSERT_EQ(ZUX_RAND_bytes(other, second, sizeof second), 1);
    expectOk();
    // Two independent 32-byte outputs are equal with a chance of 1 in 2^256, so equal values would
    // mean that the seed alone decides the output.
    EXPECT_NE(toHex(first, 32), toHex(second, 32));
    ZUX_Cleanup(other, nullptr);

    // Asking for no bytes is a success, while a negative count or a null buffer for 4 bytes is
    // refused.
    EXPECT_EQ(ZUX_RAND_bytes(context, first, 0), 1);
    EXPECT_EQ(ZUX_RAND_bytes(context, first, -1), 0);
    EXPECT_EQ(statusOf(context).major, ZUX_ERROR);
    EXPECT_EQ(statusOf(context).minor, ZUX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ZUX_RAND_bytes(context, nullptr, 4), 0);
}

TEST_F(CryptoLibrary, DigestsByName) {
    EXPECT_EQ(digestHex("MD5", "abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(digestHex("SHA1", "abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    expectOk();
    // Repeated lookups give the same handle, so handles can be compared by address, as the cipher
    // helper does.
    EXPECT_EQ(ZUX_EVP_get_digestbyname(context, "MD5"), ZUX_EVP_get_digestbyname(context, "MD5"));
    EXPECT_EQ(ZUX_EVP_get_digestbyname(context, "NO-SUCH-DIGEST"), nullptr);
    ZUX_STATUS status = statusOf(context);
    EXPECT_EQ(status.major, ZUX_ERROR);
    EXPECT_EQ(status.minor, ZUX_ERR_NOT_FOUND);
    // The description starts with the name of the function that failed and quotes the name that
    // was asked for.
    EXPECT_STREQ(status.description, "ZUX_EVP_get_digestbyname: no digest named \"NO-SUCH-DIGEST\"");
}

TEST_F(CryptoLibrary, NegativeLengthIsRefusedAndTheNextCallClearsTheStatus) {
    const ZUX_EVP_MD* digest = ZUX_EVP_get_digestbyname(context, "SHA1");
    ZUX_EVP_MD_CTX* digestContext = ZUX_EVP_MD_CTX_new(context);
    ASSERT_EQ(ZUX_EVP_DigestInit(context, digestContext, digest), 1);
    // The length is a signed int, so a negative value can reach the function and has to be refused
    // there.
    EXPECT_EQ(ZUX_EVP_DigestUpdate(context, digestContext, "x", -1), 0);
    ZUX_STATUS status = statusOf(context);
    EXPECT_EQ(status.major, ZUX_ERROR);
    EXPECT_EQ(status.minor, ZUX_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(status.description, "ZUX_EVP_DigestUpdate: a null pointer or a negative length");
    // A null pointer is accepted when the length is 0. The success also replaces the failure
    // recorded just before.
    EXPECT_EQ(ZUX_EVP_DigestUpdate(context, digestContext, nullptr, 0), 1);
    expectOk();
    ZUX_EVP_MD_CTX_free(context, digestContext);
}

TEST_F(CryptoLibrary, HmacSha1WithAKeyAndWithAnEmptyKey) {
    const ZUX_EVP_MD* sha1 = ZUX_EVP_get_digestbyname(context, "SHA1");
    struct Case {
        std::string key, data, expected;
    } cases[] = {
        // RFC 2202, test case 2
        {"Jefe", "what do ya want for nothing?", "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79"},
        // HMAC-SHA1 of the empty message under the empty key
        {"", "", "FBDB1D1B18AA6C08324B7D64B71FB76370690E1D"},
    };
    for (const Case& c : cases) {
        ZUX_HMAC_CTX* hmac = ZUX_HMAC_CTX_new(context);
        ASSERT_NE(hmac, nullptr);
        // The empty key goes in as null with length 0. OpenSSL's own HMAC init reads a null key as
        // "keep the earlier one", so this row checks that a fresh context still works with an
        // empty key.
        const void* key = c.key.empty() ? nullptr : c.key.data();
        ASSERT_EQ(ZUX_HMAC_Init(context, hmac, key, static_cast<int>(c.key.size()), sha1), 1);
        ASSERT_EQ(ZUX_HMAC_Update(context, hmac, reinterpret_cast<const unsigned char*>(c.data.data()),
                                  static_cast<int>(c.data.size())),
                  1);
        // Exactly the 20 bytes of a SHA-1 result.
        unsigned char out[20];
        unsigned int length = 0;
        ASSERT_EQ(ZUX_HMAC_Final(context, hmac, out, &length), 1);
        EXPECT_EQ(toHex(out, length), c.expected);
        ZUX_HMAC_CTX_free(context, hmac);
    }
}

TEST_F(CryptoLibrary, BlowfishIsCbcWithEightByteBlocks) {
    const ZUX_EVP_CIPHER* cipher = ZUX_EVP_get_cipherbyname(context, "blowfish");
    ASSERT_NE(cipher, nullptr);
    // In CBC the iv is as long as a block, and a Blowfish block has 8 bytes.
    EXPECT_EQ(ZUX_EVP_CIPHER_iv_length(context, cipher), 8);
    EXPECT_EQ(ZUX_EVP_CIPHER_block_size(context, cipher), 8);
    EXPECT_EQ(ZUX_EVP_get_cipherbyname(context, "no-such-cipher"), nullptr);
    EXPECT_EQ(statusOf(context).minor, ZUX_ERR_NOT_FOUND);
}

TEST_F(CryptoLibrary, BlowfishCbcPublishedVector) {
    // Eric Young's chaining-mode vector: "7654321 Now is the time for " with
    // its zero byte, zero-filled to 32 bytes, no padding.
    Bytes key = fromHex("0123456789ABCDEFF0E1D2C3B4A59687");
    Bytes iv = fromHex("FEDCBA9876543210");
    Bytes plain = fromHex("37363534333231204E6F77206973207468652074696D6520666F722000000000");
    const std::string cipherText = "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC";
    int finalResult = 0;
    // The 32 bytes are four whole blocks, so with padding off the output has the same length and
    // can be compared in full.
    Bytes encrypted = blowfish(true, key, iv, plain, 0, &finalResult);
    EXPECT_EQ(finalResult, 1);
    EXPECT_EQ(toHex(encrypted.data(), encrypted.size()), cipherText);
    // Decrypting with the same key and iv must lead back to the plain bytes, including the zero
    // bytes at the end.
    Bytes decrypted = blowfish(false, key, iv, encrypted, 0, &finalResult);
    EXPECT_EQ(finalResult, 1);
    EXPECT_EQ(decrypted, plain);
    expectOk();
}

TEST_F(CryptoLibrary, BadPaddingFailsTheFinalStepWithOpenSslsReason) {
    Bytes key = fromHex("0123456789ABCDEF");
    int finalResult = 0;
    // Eight bytes already fill a block, so padding adds a whole second one made of eight bytes of
    // value 8. That gives the 16 bytes checked next.
    Bytes encrypted = blowfish(true, key, {}, Bytes(8, 'a'), 1, &finalResult);
    ASSERT_EQ(encrypted.size(), 16u);
    // In CBC a changed bit of the first block changes the same bit of the
    // second plain block: its last padding byte becomes 9, which no 8-byte
    // block can carry.
    encrypted[7] ^= 0x01;
    ZUX_STATUS status;
    // The first block decrypts to other bytes, but that goes unnoticed by the cipher; the final
    // step fails on the padding in the second.
    blowfish(false, key, {}, encrypted, 1, &finalResult, &status);
    EXPECT_EQ(finalResult, 0);
    EXPECT_EQ(status.major, ZUX_OPENSSL_ERROR);
    // The minor code comes from OpenSSL, so the test asks just for a value other than 0.
    EXPECT_NE(status.minor, 0);
    // rfind with position 0 tests for a prefix: the function name comes first and OpenSSL's reason
    // follows.
    EXPECT_EQ(std::string(status.description).rfind("ZUX_EVP_DecryptFinal: ", 0), 0u) << status.description;
}

TEST_F(CryptoLibrary, ACipherContextWorksOnlyInItsDirection) {
    const ZUX_EVP_CIPHER* cipher = ZUX_EVP_get_cipherbyname(context, "blowfish");
    ZUX_EVP_CIPHER_CTX* cipherContext = ZUX_EVP_CIPHER_CTX_new(context);
    // A new context has no cipher until an init call gives it one.
    EXPECT_EQ(ZUX_EVP_CIPHER_CTX_cipher(context, cipherContext), nullptr);
    const unsigned char key[] = "key text";
    ASSERT_EQ(ZUX_EVP_EncryptInit(context, cipherContext, cipher, key, nullptr), 1);
    unsigned char out[32];
    int produced = 0;
    // The context was set up for encrypting, and the refusal is reported as an OpenSSL error.
    EXPECT_EQ(ZUX_EVP_DecryptUpdate(context, cipherContext, out, &produced, key, 8), 0);
    EXPECT_EQ(statusOf(context).major, ZUX_OPENSSL_ERROR);
    // Resetting takes the cipher away again, so the context is back in the state of a new one and
    // needs another init before use.
    EXPECT_EQ(ZUX_EVP_CIPHER_CTX_init(context, cipherContext), 1);
    EXPECT_EQ(ZUX_EVP_CIPHER_CTX_cipher(context, cipherContext), nullptr);
    ZUX_EVP_CIPHER_CTX_free(context, cipherContext);
}
