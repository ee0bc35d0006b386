// Error types of the engine. Every error carries the exact text a user sees;
// the Python binding raises morvane::Error as IOError and FatalError as an
// exception outside the Exception hierarchy.
#pragma once

#include <stdexcept>
#include <string>

namespace morvane {

// Base of every recoverable engine error.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// An operating-system failure; the text reads "<message> (os error N)".
class IoError : public Error {
 public:
  IoError(const std::string& message, int os_errno)
      : Error(message + " (os error " + std::to_string(os_errno) + ")"), os_errno_(os_errno) {}
  // An I/O failure with no errno behind it (short file, bad format).
  explicit IoError(const std::string& message) : Error(message), os_errno_(0) {}
  int os_errno() const { return os_errno_; }

 private:
  int os_errno_;
};

// A JSON text that does not read, or a JSON value of the wrong shape.
class JsonError : public Error {
 public:
  explicit JsonError(const std::string& message) : Error(message) {}
};

// A failure to make a change durable; the text begins "morvane: ". Not an
// Error: nothing inside the engine may catch it and carry on.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace morvane
