// File descriptors as a resource a server runs out of: the limit raised once at start-up, and
// the accept errors that mean there are none left.
#pragma once
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

namespace vestrel::util {

struct OpenFileLimit {
  unsigned long long soft = 0;  // before the raise
  unsigned long long hard = 0;
  std::string error;  // why the raise failed; empty when it succeeded
  // The soft limit in force afterwards; none when the limits could not be read.
  std::optional<unsigned long long> in_force;
};

// Raises the soft limit of open files to the hard limit (a client's connection is a
// descriptor, and the default soft limit is far below what the server is allowed).
OpenFileLimit raise_open_file_limit();

// The soft limit of open files in force; none when it cannot be read.
std::optional<unsigned long long> open_file_limit();

// Asio keeps a record for each socket its event loop watches, and keeps a closed socket's record
// for the next socket rather than free it. Made one by one as a crowd of connections comes,
// the records lie among the connections' buffers, about one to a page, and keep those pages
// resident long after the crowd has gone. Made here together, for up to `n` sockets at once
// (fewer when the open-file limit is lower), they lie side by side, and the crowds to come
// reuse them.
void reserve_socket_records(const boost::asio::any_io_executor& ex, std::size_t n);

// EMFILE or ENFILE: the process or the system has no descriptor left for a new connection.
bool out_of_descriptors(const boost::system::error_code& ec);

}  // namespace vestrel::util
