// Exceptions of the ClickHouse client, sorted by who is at fault.
//
//   ValidationError     the caller misused the API (bad block, bad option).
//   ProtocolError       the bytes from the server made no sense (or stopped
//                       in the middle of a packet); the link is closed.
//   UnimplementedError  the server sent something this client cannot decode
//                       (an unknown column type); the link is closed.
//   ServerException     the server refused the request; keeps its code,
//                       name, text and stack trace.
//
// Socket failures (refused connect, time-outs, a closed link) are thrown as
// std::system_error with the errno value; a reply that brings neither data
// nor progress for the receive time-out, as ReplyTimeoutError (ETIMEDOUT); a
// request whose bytes the server stops taking for the send time-out, as
// SendTimeoutError (ETIMEDOUT). Every exception derives
// from std::exception; none of their texts ever contains the password.
#pragma once

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace clickhouse {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ValidationError : public Error {
public:
    using Error::Error;
};

class ProtocolError : public Error {
public:
    using Error::Error;
};

class UnimplementedError : public Error {
public:
    using Error::Error;
};

// The server kept the link busy (progress reports without progress, log
// blocks, empty blocks), or stayed silent once it had the whole statement
// (not an insert: its silence is a lost answer, a std::system_error), and
// sent neither data nor rows or bytes of progress for the whole receive
// time-out. The link is closed. It is a server that got the statement, so
// asking it once more would only wait as long again.
class ReplyTimeoutError : public std::system_error {
public:
    explicit ReplyTimeoutError(const std::string& what)
        : std::system_error(ETIMEDOUT, std::generic_category(), what) {}
};

// The server took (almost) none of the bytes of a request for the whole send
// time-out: a link that stalls on its way (a peer gone without a reset, a
// relay that stopped forwarding). The link is closed. Thrown by a request
// with the statement it was sending named in what().
class SendTimeoutError : public std::system_error {
public:
    explicit SendTimeoutError(const std::string& what)
        : std::system_error(ETIMEDOUT, std::generic_category(), what), text_(what) {}
    // what() without the text of the error code.
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// One exception record as the server sends it; `nested` is the next record of
// the chain (the server's "caused by"), or null.
struct Exception {
    int code = 0;
    std::string name;
    std::string display_text;
    std::string stack_trace;
    std::unique_ptr<Exception> nested;
};

class ServerException : public Error {
public:
    explicit ServerException(std::unique_ptr<Exception> e);

    int GetCode() const { return exception_->code; }
    const Exception& GetException() const { return *exception_; }
    const std::string& GetName() const { return exception_->name; }
    const std::string& GetDisplayText() const { return exception_->display_text; }
    const std::string& GetStackTrace() const { return exception_->stack_trace; }

private:
    // Shared so that the exception object stays cheaply copyable.
    std::shared_ptr<const Exception> exception_;
};

}  // namespace clickhouse
