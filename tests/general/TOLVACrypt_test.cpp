// The cryptographic service: digests and HMAC-SHA1 against published
// vectors, the cut and hexadecimal forms, Blowfish against Eric Young's
// vectors and in round trips, the key settings, and the texts of its failures.
#include "general/TOLVACrypt.h"

#include "general/LogHook.h"

#include "tests/support/HexBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using testsupport::Bytes;
using testsupport::fromHex;
using testsupport::ScopedEnvironment;
using testsupport::toHex;

namespace {

// The pointer looks into the string and is good only while that string lives. A temporary such as
// bytesOf("abc") lasts until the end of the full expression, long enough for the call it is passed
// to.
const unsigned char* bytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

int lengthOf(const std::string& text) { return static_cast<int>(text.size()); }

// The text a call throws, or a marker when it throws nothing.
std::string thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const char* text) {
        // The service throws plain character texts, not exception objects. A throw of another type
        // passes through here and fails the test by itself.
        return text;
    }
    return "<nothing thrown>";
}

// Each test starts from no instance and leaves none, nor a log writer.
class TOLVACryptTest : public ::testing::Test {
protected:
    // Start-up runs when getInstance finds no instance, so a test that changes the environment or
    // the log writer sees its effect only after this reset.
    void SetUp() override { TOLVACrypt::resetInstance(); }
    void TearDown() override {
        TOLVACrypt::resetInstance();
        setLogLineWriter(nullptr);
    }

    // The first call in a test creates the instance, which can throw and writes the log notice;
    // later calls in the same test find it already there.
    TOLVACrypt* crypt() { return TOLVACrypt::getInstance(); }

    // One whole cipher operation with a key text: start, setKey, the input
    // through encrypt or decrypt, finish. `finished` receives finish's result.
    Bytes run(bool encrypt, const std::string& key, const Bytes& in, bool* finished = nullptr) {
        // The direction is fixed here for the whole operation. It must be followed by setKey
        // before any data, as a context without a key cannot finish.
        TOLVACryptContext* context = crypt()->start(encrypt);
        EXPECT_TRUE(crypt()->setKey(context, key.c_str()));
        return complete(context, in, finished);
    }

    Bytes complete(TOLVACryptContext* context, const Bytes& in, bool* finished = nullptr) {
        // The output area the callers use: the input rounded down to whole
        // blocks, plus two blocks.
        Bytes out(in.size() + 16 - in.size() % 8);
        // For 9 input bytes the area is 9 + 16 - 1 = 24 bytes: the one whole block of 8, plus 16.
        // Encrypting them needs 16.
        int produced = 0;
        // encrypt is called for decryption too, because the context keeps the direction given to
        // start; AContextWorksInItsOwnDirectionWhicheverCallIsMade checks that rule.
        EXPECT_TRUE(crypt()->encrypt(context, in.data(), static_cast<int>(in.size()), out.data(), produced));
        int last = -1;
        // The final block goes directly behind the bytes already produced, so the two parts form
        // one text without a gap. No test here uses a context again after finish.
        bool ok = crypt()->finish(context, out.data() + produced, last);
        if (finished != nullptr) {
            *finished = ok;
        } else {
            // A caller that expects a failure passes `finished` and judges the result itself; for
            // the others a failed finish is a test failure.
            EXPECT_TRUE(ok);
        }
        // Cuts the roomy area to what was really written. Encrypting 9 bytes gives 8 from the
        // first call and 8 from finish, so 16 of the 24 bytes stay.
        out.resize(static_cast<std::size_t>(produced + last));
        return out;
    }
};

// Blowfish keys made here go on through c_str(), where a zero byte would end the key early. The
// HMAC tests pass the length along and have no such limit.
std::string keyText(const std::string& hex) {
    Bytes bytes = fromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// --- Digests ---

TEST_F(TOLVACryptTest, Md5OfRfc1321TestSuite) {
    struct Case {
        std::string text, md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cryptString(c.text), c.md5) << c.text;
        unsigned char out[40];
        // digest writes 32 hexadecimal digits and a closing zero, which outLen does not count, so
        // bytes 0 to 32 are used. The filler shows that byte 33 is left alone.
        std::memset(out, 'x', sizeof out);
        // digest succeeds with 0 here, so it does not take outLen as the size of the area, as SHA1
        // does. The caller itself must provide at least 33 bytes.
        int outLen = 0;
        EXPECT_TRUE(crypt()->digest(bytesOf(c.text), lengthOf(c.text), out, outLen));
        EXPECT_EQ(outLen, 32);
        EXPECT_STREQ(reinterpret_cast<char*>(out), c.md5.c_str());
        EXPECT_EQ(out[33], 'x');
    }
}

TEST_F(TOLVACryptTest, CryptStringCutsToTheFirstNCharacters) {
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    struct Case {
        int n;
        std::string expected;
    } cases[] = {{8, "90015098"}, {1, "9"}, {31, md5.substr(0, 31)}, {32, md5}, {40, md5}, {0, ""}, {-3, ""}};
    // n counts hexadecimal digits, not digest bytes: 8 keeps "90015098", the first four bytes. A
    // count above 32 gives the whole digest; zero and a negative count give an empty text.
    for (const Case& c : cases) EXPECT_EQ(cryptString("abc", c.n), c.expected) << c.n;
}

TEST_F(TOLVACryptTest, Sha1OfFips180Examples) {
    struct Case {
        std::string text, sha1;
    } cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const Case& c : cases) {
        unsigned char out[64];
        // For SHA1 outLen works both ways: on entry the size of the area, on return the number of
        // bytes written. Here 64 goes in and 20 comes out.
        int outLen = sizeof out;
        EXPECT_TRUE(crypt()->SHA1(bytesOf(c.text), lengthOf(c.text), out, outLen));
        ASSERT_EQ(outLen, 20);
        // The label is cut to 60 characters because one of the texts is a million characters long.
        EXPECT_EQ(toHex(out, 20), c.sha1) << c.text.substr(0, 60);
    }
}

TEST_F(TOLVACryptTest, TooSmallAreaGivesMinusOneAndIsLeftUntouched) {
    unsigned char out[20];
    std::memset(out, 'x', sizeof out);
    // One byte less than the 20 a digest needs. The call still returns true, so -1 in outLen is
    // the sign of failure, and a caller has to look at it as well as at the result.
    int outLen = 19;
    EXPECT_TRUE(crypt()->SHA1(bytesOf("abc"), 3, out, outLen));
    EXPECT_EQ(outLen, -1);
    // Must be set again, since the refused call replaced the size with -1.
    outLen = 19;
    EXPECT_TRUE(crypt()->HMAC_SHA1(bytesOf("abc"), 3, bytesOf("key"), 3, out, outLen));
    EXPECT_EQ(outLen, -1);
    // One look at the filler covers both refused calls, as neither may have written a partial
    // digest.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 20), std::string(20, 'x'));
}

// --- HMAC-SHA1 ---

namespace {

struct HmacCase {
    std::string key, data, hmac;  // hmac in upper case
};

// RFC 2202, section 3: the seven HMAC-SHA1 test cases.
std::vector<HmacCase> rfc2202() {
    return {
        {std::string(20, '\x0b'), "Hi There", "B617318655057264E28BC0B6FB378C8EF146BE00"},
        {"Jefe", "what do ya want for nothing?", "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125D7342B9AC11CD91A39AF48AA17B4F63F175D3"},
        {keyText("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4C9007F4026250C6BC8414F9BF50C86C2D7235DA"},
        {std::string(20, '\x0c'), "Test With Truncation", "4C1A03424B55E07FE7F27BE1D58BB9324A9A5A04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "AA4AE5E15272D00E95705637CE8A3B55ED402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "E8E99D0F45237D786D6BBAA7965C7808BBFF1A91"},
    };
}

std::string lower(std::string text) {
    // std::tolower is defined for unsigned char values and EOF, so a plain char, which may be
    // negative, is converted first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TEST_F(TOLVACryptTest, HmacSha1OfRfc2202InBothCases) {
    for (const HmacCase& c : rfc2202()) {
        const unsigned char* key = bytesOf(c.key);
        // The last argument picks the case of the digits: true gives upper case, false lower case.
        // The raw digest from HMAC_SHA1 further down must show the same bytes.
        EXPECT_EQ(cryptString_hmacSHA1_Hex(bytesOf(c.data), lengthOf(c.data), key, lengthOf(c.key), true), c.hmac);
        EXPECT_EQ(cryptString_hmacSHA1_Hex(bytesOf(c.data), lengthOf(c.data), key, lengthOf(c.key), false),
                  lower(c.hmac));
        unsigned char out[20];
        int outLen = 20;
        EXPECT_TRUE(crypt()->HMAC_SHA1(bytesOf(c.data), lengthOf(c.data), key, lengthOf(c.key), out, outLen));
        EXPECT_EQ(outLen, 20);
        EXPECT_EQ(toHex(out, 20), c.hmac);
    }
}

TEST_F(TOLVACryptTest, HmacIntoAnAreaIsZeroFilledAndCutToItsSize) {
    // Copied, not bound into the vector: rfc2202() returns a temporary that is gone after this
    // statement.
    const HmacCase c = rfc2202()[1];
    unsigned char out[32];
    std::memset(out, 'x', sizeof out);
    // The result counts the digest bytes written, not the size of the area: 20 of 32. The other 12
    // bytes are set to zero, which toHex shows as 24 zero digits.
    EXPECT_EQ(cryptString_hmacSHA1(bytesOf(c.data), lengthOf(c.data), bytesOf(c.key), lengthOf(c.key), out, 32), 20u);
    EXPECT_EQ(toHex(out, 20), c.hmac);
    EXPECT_EQ(toHex(out + 20, 12), std::string(24, '0'));

    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(cryptString_hmacSHA1(bytesOf(c.data), lengthOf(c.data), bytesOf(c.key), lengthOf(c.key), out, 10), 10u);
    EXPECT_EQ(toHex(out, 10), c.hmac.substr(0, 20));
    // Byte 10 lies just behind the given size, so the filler there shows that the write stops at
    // that size.
    EXPECT_EQ(out[10], 'x');
    EXPECT_EQ(cryptString_hmacSHA1(bytesOf(c.data), lengthOf(c.data), bytesOf(c.key), lengthOf(c.key), out, 0), 0u);
}

TEST_F(TOLVACryptTest, WithBugEndsBeforeTheFirstZeroByte) {
    const std::string key = "handshake key";
    struct Case {
        std::string data, hmac;
        std::size_t length;
    } cases[] = {
        {"challenge-40", "006DD82DA8314FCFD77D11F98F7178402C943565", 0},
        {"challenge-87", "C929B2155BA164001629191E21798A252E3076AA", 7},
        {"Hi There", "", 20},
    };
    // The raw digest ends before its first zero byte. 006DD8... starts with one, so nothing is
    // left; C929B2155BA16400... has one after seven bytes, so 7 are left; the digest of "Hi There"
    // has none under this key and keeps all 20.
    for (const Case& c : cases) {
        std::string full = cryptString_hmacSHA1_Hex(bytesOf(c.data), lengthOf(c.data), bytesOf(key), lengthOf(key), true);
        // An empty hmac means that the table holds no digest to compare; the cut form is still
        // checked against the computed one.
        if (!c.hmac.empty()) {
            EXPECT_EQ(full, c.hmac);
        }
        std::string cut = cryptString_hmacSHA1_WithBug(bytesOf(c.data), lengthOf(c.data), bytesOf(key), lengthOf(key));
        EXPECT_EQ(cut.size(), c.length) << c.data;
        // Two digits stand for one byte, so a length of 7 is compared with the first 14 digits,
        // C929B2155BA164.
        EXPECT_EQ(toHex(bytesOf(cut), cut.size()), full.substr(0, 2 * c.length));
    }
}

// --- Blowfish ---

TEST_F(TOLVACryptTest, BlowfishFirstBlockMatchesEricYoungsVectors) {
    // With the all-zero IV the first block of CBC is the block cipher itself.
    // Keys without a zero byte, as a key text cannot hold one; the set_key
    // vectors cover key lengths 1 to 16.
    struct Case {
        std::string key, plain, cipher;
    } cases[] = {
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
        {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
        {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
        {"F0E1D2C3", "FEDCBA9876543210", "BE1E639408640F05"},
        {"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
        {"F0E1D2C3B4A5", "FEDCBA9876543210", "9457AA83B1928C0D"},
        {"F0E1D2C3B4A596", "FEDCBA9876543210", "8BB77032F960629D"},
        {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
        {"F0E1D2C3B4A5968778", "FEDCBA9876543210", "15750E7A4F4EC577"},
        {"F0E1D2C3B4A596877869", "FEDCBA9876543210", "122BA70B3AB64AE0"},
        {"F0E1D2C3B4A5968778695A", "FEDCBA9876543210", "3A833C9AFFC537F6"},
        {"F0E1D2C3B4A5968778695A4B", "FEDCBA9876543210", "9409DA87A90F6BF2"},
        {"F0E1D2C3B4A5968778695A4B3C", "FEDCBA9876543210", "884F80625060B8B4"},
        {"F0E1D2C3B4A5968778695A4B3C2D", "FEDCBA9876543210", "1F85031C19E11968"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E", "FEDCBA9876543210", "79D9373A714CA34F"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
    };
    for (const Case& c : cases) {
        Bytes plain = fromHex(c.plain);
        Bytes encrypted = run(true, keyText(c.key), plain);
        ASSERT_EQ(encrypted.size(), 16u) << c.key;  // one data block and one block of padding
        // Sixteen digits are the first block of 8 bytes. The second block holds only padding,
        // which the vectors do not cover.
        EXPECT_EQ(toHex(encrypted).substr(0, 16), c.cipher) << c.key;
        // Decryption has to drop the padding block again, so the result must be 8 bytes and not
        // 16.
        EXPECT_EQ(run(false, keyText(c.key), encrypted), plain) << c.key;
    }
}

TEST_F(TOLVACryptTest, BlowfishChainsBlocksAsCbc) {
    // Eric Young's chaining vector (IV FEDCBA9876543210). Under the zero IV
    // the same cipher text follows from the first plain block XORed with
    // that IV; a block of padding comes after it.
    Bytes iv = fromHex("FEDCBA9876543210");
    Bytes plain = fromHex("37363534333231204E6F77206973207468652074696D6520666F722000000000");
    // CBC XORs the first plain block with the IV before encrypting it. Doing that here, for
    // example 37 XOR FE = C9 for the first byte, gives the cipher the same input under a zero IV.
    // Later blocks chain on the cipher text before them and need no change.
    for (int i = 0; i < 8; ++i) plain[i] ^= iv[i];
    const std::string key = keyText("0123456789ABCDEFF0E1D2C3B4A59687");
    Bytes encrypted = run(true, key, plain);
    // 32 bytes of data and 8 of padding. The 64 digits compared next are the data part.
    ASSERT_EQ(encrypted.size(), 40u);
    EXPECT_EQ(toHex(encrypted).substr(0, 64), "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
    // The four zero bytes that end the plain text must come back too: they are data, and removing
    // the padding must not take them along.
    EXPECT_EQ(run(false, key, encrypted), plain);
}

TEST_F(TOLVACryptTest, RoundTripWithTheKeyLengthsInUse) {
    // Short login-style keys, a three-letter key, the 32-digit keys of
    // selectKey, and the longest key Blowfish takes.
    const std::string keys[] = {"k", "mrv-10.7tlv", "abc", "6A2156E1548A1A1E2261511E1A91F106",
                                std::string(56, 'K'), ""};
    // The empty key text is accepted and must work in both directions, unlike a null key, which
    // setKey refuses.
    for (const std::string& key : keys) {
        // The lengths lie on both sides of the block limits, as 7, 8 and 9 do, because that is
        // where the padding changes from filling a block to adding one.
        for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 31u, 100u}) {
            Bytes plain(length);
            // 37 is odd, so the values do not repeat within the 100 bytes and a swapped or shifted
            // block shows up. The cast wraps at 256: i = 7 gives 260, stored as 4.
            for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<unsigned char>(i * 37 + 1);
            Bytes encrypted = run(true, key, plain);
            // Padding adds 1 to 8 bytes and is never left out: 7 bytes become 8, but 8 become 16
            // and 0 become 8.
            EXPECT_EQ(encrypted.size(), (length / 8 + 1) * 8) << key << " " << length;
            EXPECT_EQ(run(false, key, encrypted), plain) << key << " " << length;
        }
    }
    // The two keys differ in their last letter alone, so this fails if the end of the key text is
    // ignored.
    EXPECT_NE(run(true, "mrv-10.7tlv", Bytes(8)), run(true, "mrv-10.7tlw", Bytes(8)));
}

TEST_F(TOLVACryptTest, AContextWorksInItsOwnDirectionWhicheverCallIsMade) {
    const Bytes plain = fromHex("0011223344556677");
    TOLVACryptContext* context = crypt()->start(true);
    ASSERT_TRUE(context->encrypts());
    ASSERT_TRUE(crypt()->setKey(context, "key"));
    // Exactly enough: one block of data and one of padding.
    unsigned char out[16];
    int produced = 0;
    // The context was started for encryption, so this call to decrypt must encrypt; the end of the
    // test compares it with a plain encryption.
    EXPECT_TRUE(crypt()->decrypt(context, plain.data(), 8, out, produced));
    int last = 0;
    EXPECT_TRUE(crypt()->finish(context, out + produced, last));
    EXPECT_EQ(Bytes(out, out + produced + last), run(true, "key", plain));
}

TEST_F(TOLVACryptTest, DamagedCipherTextFailsTheFinalStep) {
    Bytes encrypted = run(true, "key", Bytes(8, 'a'));
    ASSERT_EQ(encrypted.size(), 16u);
    bool finished = true;

    // A cut-off last block.
    Bytes cut(encrypted.begin(), encrypted.end() - 1);
    // 15 bytes are not a whole number of blocks, which shows only at the end of the input. Passing
    // `finished` keeps run from expecting success.
    run(false, "key", cut, &finished);
    EXPECT_FALSE(finished);

    // In CBC a changed bit of the first block changes the same bit of the
    // second plain block: its last padding byte becomes 9, more than a block.
    Bytes damaged = encrypted;
    // The 8 bytes of plain text fill their block, so the second block is padding alone: eight
    // bytes of value 8. Bit 0 of the first block's last byte turns the last of them into 8 XOR 1 =
    // 9.
    damaged[7] ^= 0x01;
    TOLVACryptContext* context = crypt()->start(false);
    ASSERT_TRUE(crypt()->setKey(context, "key"));
    unsigned char out[32];
    int produced = 0;
    // The damage is not reported here, since the padding is looked at in the final step. Output
    // given out by this call counts as valid only once finish has returned true.
    EXPECT_TRUE(crypt()->decrypt(context, damaged.data(), 16, out, produced));
    // Starts at -1 so that the 0 expected below shows that finish sets the count even when it
    // fails.
    int last = -1;
    EXPECT_FALSE(crypt()->finish(context, out + produced, last));
    EXPECT_EQ(last, 0);
}

TEST_F(TOLVACryptTest, NothingToDoAndNoContext) {
    TOLVACryptContext* context = crypt()->start(true);
    ASSERT_TRUE(crypt()->setKey(context, "key"));
    unsigned char out[16];
    // A value other than 0, to show that the call sets the count and does not just leave it.
    int produced = 5;
    EXPECT_TRUE(crypt()->encrypt(context, out, 0, out, produced));
    EXPECT_EQ(produced, 0);
    // A negative length is treated like 0: success with no output, not an error.
    EXPECT_TRUE(crypt()->encrypt(context, out, -4, out, produced));
    EXPECT_EQ(produced, 0);
    // A refused key does not take away the one set before; finish below still succeeds with it.
    EXPECT_FALSE(crypt()->setKey(context, nullptr));
    int last = 0;
    EXPECT_TRUE(crypt()->finish(context, out, last));
    EXPECT_EQ(last, 8);  // a whole block of padding

    EXPECT_FALSE(crypt()->setKey(nullptr, "key"));
    EXPECT_FALSE(crypt()->encrypt(nullptr, out, 8, out, produced));
    // -1 marks the missing context, while 0 above means that there was nothing to do.
    EXPECT_EQ(produced, -1);
    EXPECT_FALSE(crypt()->finish(nullptr, out, last));
}

// --- Key settings ---

TEST_F(TOLVACryptTest, SelectKeyReadsItsSettingsWithDefaults) {
    const Bytes plain(8, 'p');
    auto withSelectedKey = [&](int number) {
        TOLVACryptContext* context = crypt()->start(true);
        EXPECT_TRUE(crypt()->selectKey(context, number));
        return complete(context, plain);
    };
    // Defaults: five different keys.
    std::vector<Bytes> byDefault;
    for (int number = 0; number < 5; ++number) {
        // Both names are cleared for this step of the loop, since a setting on the machine running
        // the tests would take the place of the default.
        ScopedEnvironment prefixed("TOLVACIPHERKEY" + std::to_string(number), nullptr);
        ScopedEnvironment bare("CIPHERKEY" + std::to_string(number), nullptr);
        byDefault.push_back(withSelectedKey(number));
        // The plain text is the same each time, so different cipher texts mean different keys.
        for (int earlier = 0; earlier < number; ++earlier) EXPECT_NE(byDefault[earlier], byDefault[number]);
    }
    {
        ScopedEnvironment bare("CIPHERKEY2", "bare value");
        // The selected key is not read back; it is recognised by its cipher text, which must equal
        // that of the expected key text for the same input.
        EXPECT_EQ(withSelectedKey(2), run(true, "bare value", plain));
        // The bare name is still set at this point, so the next check shows that the prefixed name
        // goes first.
        ScopedEnvironment prefixed("TOLVACIPHERKEY2", "prefixed value");
        EXPECT_EQ(withSelectedKey(2), run(true, "prefixed value", plain));
    }
    {
        // An empty setting counts as none at all: the default key is used, not an empty key.
        ScopedEnvironment empty("TOLVACIPHERKEY4", "");
        ScopedEnvironment bare("CIPHERKEY4", nullptr);
        EXPECT_EQ(withSelectedKey(4), byDefault[4]);
    }
    TOLVACryptContext* context = crypt()->start(true);
    // Valid numbers run from 0 to 4; these two lie just outside on either side.
    EXPECT_FALSE(crypt()->selectKey(context, 5));
    EXPECT_FALSE(crypt()->selectKey(context, -1));
    // Still without a key, the context cannot finish.
    int last = 0;
    unsigned char out[8];
    EXPECT_FALSE(crypt()->finish(context, out, last));
}

// --- Random bytes ---

TEST_F(TOLVACryptTest, RandomBytes) {
    unsigned char first[32] = {}, second[32] = {};
    randBytes(first, sizeof first);
    randBytes(second, sizeof second);
    // Two areas of 32 random bytes are equal by chance once in 2 to the power of 256. Both start
    // as zeros, so equality here means that they were not filled.
    EXPECT_NE(toHex(first, 32), toHex(second, 32));
    // With a null area randBytes returns without throwing, and RAND_bytes reports 0. A negative
    // length is treated differently: it is thrown, as LibraryRefusalsAreThrownAsStatusChecks
    // shows.
    randBytes(nullptr, 32);
    EXPECT_EQ(crypt()->RAND_bytes(nullptr, 32), 0);
    EXPECT_EQ(crypt()->RAND_bytes(first, 32), 1);
}

// --- Start-up and failures ---

TEST_F(TOLVACryptTest, StartUpWritesTheFipsNoticeOnce) {
    // Static, so that the lambda below can use it without a capture. It therefore outlives the
    // test and is cleared first, in case the test is repeated in the same process.
    static std::vector<std::string> lines;
    lines.clear();
    setLogLineWriter([](unsigned level, const char* line) {
        EXPECT_EQ(level, LogLineAlways);
        lines.push_back(line);
    });
    crypt();
    crypt();
    // Two calls, one line: the second finds the instance and does no start-up. ASSERT stops here
    // if there is no line, as lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("FIPS-approved mode"), std::string::npos);
}

TEST_F(TOLVACryptTest, StartUpFailuresAreThrownAndTheNextCallTriesAgain) {
    testsupport::TempDir dir;
    const std::string missing = dir.file("missing");
    const std::string tooLong(1100, 'd');
    // Each case stops start-up at a later point: a path too long to build, a directory that does
    // not exist, and one that exists but from which the Blowfish provider cannot be loaded.
    struct Case {
        std::string modules, text;
    } cases[] = {
        {tooLong, "trzzuxs_path() failed"},
        {missing, "ZUX_Init() failed 4.2: ZUX_Init: library directory \"" + missing +
                      "\": No such file or directory"},
        {dir.path(), "ZUX_Init() failed 3."},
    };
    static int notices;
    notices = 0;
    setLogLineWriter([](unsigned, const char*) { ++notices; });
    for (const Case& c : cases) {
        // Set for one step of the loop, so the call after the loop runs without these directories
        // and can succeed.
        ScopedEnvironment modules("OPENSSL_MODULES", c.modules.c_str());
        // A failed start must leave no instance behind, or the next step would get that one
        // instead of a new attempt.
        std::string text = thrownBy([] { TOLVACrypt::getInstance(); });
        // Only the beginning is compared, because the last case gives just the start of its text;
        // the part that matters there is looked for separately.
        EXPECT_EQ(text.substr(0, c.text.size()), c.text);
        EXPECT_LT(text.size(), 1024u);
        if (c.modules == dir.path()) {
            EXPECT_NE(text.find("\"legacy\" provider (Blowfish) could not be loaded"), std::string::npos) << text;
        }
    }
    // The notice belongs to a start that succeeded: none after three failures, then one after the
    // good call.
    EXPECT_EQ(notices, 0);
    EXPECT_NE(TOLVACrypt::getInstance(), nullptr);
    EXPECT_EQ(notices, 1);
}

TEST_F(TOLVACryptTest, LibraryRefusalsAreThrownAsStatusChecks) {
    unsigned char out[20];
    int outLen = 20;
    // RC=2.1 is the major and the minor code; the major code 2 is the one statusKind names
    // ZUX_ERROR. The negative length is refused by the library and reaches the caller as a thrown
    // text.
    EXPECT_EQ(thrownBy([&] { crypt()->SHA1(bytesOf("abc"), -1, out, outLen); }),
              "Status Check (ZUX_ERROR): RC=2.1: ZUX_EVP_DigestUpdate: a null pointer or a negative length");
    EXPECT_EQ(thrownBy([&] { crypt()->RAND_bytes(out, -1); }),
              "Status Check (ZUX_ERROR): RC=2.1: ZUX_RAND_bytes: a null pointer or a negative length");
    // The thrown text is a plain character string, caught as char* as well.
    bool caught = false;
    // A handler for char* does not take a thrown const char*, while thrownBy's const char* handler
    // takes both. The thrown type must therefore stay char*, or callers with this kind of handler
    // would miss it.
    try {
        crypt()->RAND_bytes(out, -1);
    } catch (char* text) {
        caught = std::strncmp(text, "Status Check", 12) == 0;
    }
    EXPECT_TRUE(caught);
    // The service goes on after a refusal.
    EXPECT_EQ(cryptString("abc", 8), "90015098");
}

// statusKind is called on the class, without an instance, so this test needs neither the fixture
// nor a start-up. Codes outside the known range, here 5 and -1, still give a text and not a null
// pointer.
TEST(TOLVACryptStatusKind, NamesEachMajorCode) {
    struct Case {
        int major;
        const char* kind;
    } cases[] = {{1, "ZUX_WARNING"}, {2, "ZUX_ERROR"}, {3, "ZUX_OPENSSL_ERROR"}, {4, "ZUX_OS_ERROR"},
                 {5, "UNKNOWN ERROR TYPE"}, {-1, "UNKNOWN ERROR TYPE"}};
    for (const Case& c : cases) EXPECT_STREQ(TOLVACrypt::statusKind(c.major), c.kind) << c.major;
}
