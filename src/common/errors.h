// Error types of the engine. Every error carries the exact text a user sees;
// the Python binding raises morvane::Error as IOError (OSError), FatalError as
// an exception outside the Exception hierarchy, and InternalError as
// SystemError.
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

// A statement the engine will not run as written: a query that needs an
// index the collection lacks, a vector of the wrong length, a plan the
// engine cannot carry out exactly, a result or path count past its budget.
// The user's error, not the system's: it is an Error (OSError in Python, as
// documented) but no IoError, which says the operating system failed.
class QueryRefused : public Error {
 public:
  explicit QueryRefused(const std::string& message) : Error(message) {}
};

// A contract of the engine's own code found broken (common/assert.h): a
// fault of the engine, never of the user's input. Not an Error, so that no
// handler of the user's errors passes over it.
class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& message) : std::logic_error(message) {}
};

// A failure to make a change durable; the text begins "morvane: ". Not an
// Error: nothing inside the engine may catch it and carry on.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace morvane
