// Errors of the command-line tool: one sentence that names the file, what
// failed and, when the library reported it, the status record.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "qlvhd/qlvhd.h"

class ToolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Why a file's lock is taken: "the file is in use: process 123 (nbdkit) holds
// it for writing (...)", or, when no holder is listed, which kind of program takes it.
[[nodiscard]] std::string InUseReason(const std::string &path);

// "the folder 'sub' does not exist" when the path's folder is missing, else "".
[[nodiscard]] std::string MissingFolder(const std::string &path);

// "it is a directory, not an image or disk file" (also character devices, FIFOs and sockets), else "".
[[nodiscard]] std::string WhatItIs(const std::string &path);

// "file not found (code -2, qlos_win.cpp line 123)"
[[nodiscard]] std::string DescribeStatus(const QlStatus &status);

// "(code -2, qlos_win.cpp line 123)": what a bug report needs.
[[nodiscard]] std::string StatusTag(const QlStatus &status);

// Throws "cannot <action> '<path>': <status>" when the status is a failure.
void ThrowOnFailure(const QlStatus &status, std::string_view action, const std::string &path);

// A failed open of an image: when a parent of its chain was not taken, the
// library's explanation of why (force_share: the chain read without a lock), else as ThrowOnFailure.
void ThrowOnOpenFailure(const QlStatus &status, const std::string &path, bool force_share = false);

// Throws "<what> '<path>': <reason>" (for failures the tool finds itself).
[[noreturn]] void Fail(std::string_view what, const std::string &path, std::string_view reason);
