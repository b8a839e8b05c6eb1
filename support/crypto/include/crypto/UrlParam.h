// The enciphered login parameter of the web-shop links.
#pragma once
#include <string>

// AES-128-CBC of the PKCS#7-padded plain text under key = MD5(keyText) and IV = MD5(ivText), then base64,
// then percent-encoding. The result only holds letters, digits, %2B, %2F and %3D.
std::string EncryptToUrlParam(std::string plain, std::string keyText, std::string ivText);
