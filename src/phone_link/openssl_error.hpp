// The text of OpenSSL's last error, prefixed with what was being done; the error queue is emptied.
#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace pimu::phone_link {

inline std::string openssl_error(std::string_view doing) {
    std::string out(doing);
    if (unsigned long code = ERR_get_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        out += ": ";
        out += buffer;
    }
    ERR_clear_error();
    return out;
}

}  // namespace pimu::phone_link
