// bcrypt password hashes ("$2b$", modular-crypt form) for the users file.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

namespace vestrel::auth {

inline constexpr unsigned kBcryptCost = 12;

// A bcrypt hash of the password at `cost` with a fresh 16-byte salt from the system's random
// source: 60 characters beginning "$2b$12$". Fails when no salt can be drawn, when the cost lies
// outside 4 to 31, or when the password holds a NUL byte (which bcrypt would silently cut).
std::expected<std::string, std::string> hash_password(std::string_view password, unsigned cost = kBcryptCost);

// True when `password` matches `hash`; false for a malformed hash or a password with a NUL byte.
bool verify_password(std::string_view password, std::string_view hash);

// Where bcrypt runs (sign-in, setup, new passwords): half the processors, at least two, so
// that a burst of logins leaves the I/O threads and the rest of the machine free.
boost::asio::thread_pool& password_pool();

}  // namespace vestrel::auth
