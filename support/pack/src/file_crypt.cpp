#include "pack/file_crypt.h"

#include <cstring>

// The three constants are a build setting (KS_PACK_CRYPT_MULTIPLIER, KS_PACK_CRYPT_ADDEND and
// KS_PACK_CRYPT_INITIAL_KEY in support/pack/CMakeLists.txt). Packs only interoperate with the same values.
#if !defined(KS_PACK_CRYPT_MULTIPLIER) || !defined(KS_PACK_CRYPT_ADDEND) || !defined(KS_PACK_CRYPT_INITIAL_KEY)
#error "the pack cipher constants are set by the build (support/pack/CMakeLists.txt)"
#endif

CFileCrypt::CFileCrypt()
    : m_multiplier(KS_PACK_CRYPT_MULTIPLIER), m_addend(KS_PACK_CRYPT_ADDEND), m_initialKey(KS_PACK_CRYPT_INITIAL_KEY) {}

void CFileCrypt::SetKeys(uint32_t multiplier, uint32_t addend, uint32_t initialKey) {
    m_multiplier = multiplier;
    m_addend = addend;
    m_initialKey = initialKey;
}

void CFileCrypt::EncryptBlock(const uint8_t in[4], uint8_t out[4]) const {
    uint32_t key = m_initialKey;
    for (int i = 0; i < 4; ++i) {
        out[i] = uint8_t(in[i] ^ (key >> 8));
        key = (out[i] + key) * m_multiplier + m_addend;
    }
}

void CFileCrypt::DecryptBlock(const uint8_t in[4], uint8_t out[4]) const {
    uint32_t key = m_initialKey;
    for (int i = 0; i < 4; ++i) {
        const uint8_t enciphered = in[i];
        out[i] = uint8_t(enciphered ^ (key >> 8));
        key = (enciphered + key) * m_multiplier + m_addend;
    }
}

void CFileCrypt::Encrypt(uint8_t* data, size_t len) const {
    for (size_t at = 0; at + 4 <= len; at += 4) {
        uint8_t block[4];
        std::memcpy(block, data + at, 4);
        EncryptBlock(block, data + at);
    }
}

void CFileCrypt::Decrypt(uint8_t* data, size_t len) const {
    for (size_t at = 0; at + 4 <= len; at += 4) {
        uint8_t block[4];
        std::memcpy(block, data + at, 4);
        DecryptBlock(block, data + at);
    }
}
