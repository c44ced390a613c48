#pragma once

// The JSON answers of the web server: reading a request body, writing an
// answer (compact, keys sorted, <, > and & escaped, a final line feed) and
// the error answer {"error", "kind"} with the status of the error's exit
// code (kinds.hpp). Stateless; safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qob::serve {

// Request bodies are read up to this many bytes.
inline constexpr std::size_t maxBody = 65536;

// Reads the body as one JSON object with only the given fields (matched
// as the JSON reader matches them, without regard to letter case) and
// hands it to decode. Answers 415 "Content-Type must be application/json"
// or 400 "invalid request body: ..." itself and returns false on failure.
bool readJSON(httplib::Response& res, const httplib::Request& req,
              const std::vector<std::string_view>& fields,
              const std::function<base::Error(const base::json::Value&)>& decode);

// Refuses anything but an object with only the given fields (letter case
// as readJSON matches them): "json: unknown field %q".
base::Error KnownFields(const base::json::Value& object,
                        const std::vector<std::string_view>& fields);

// The text of an answer: value compact, keys sorted, a final line feed.
std::string answerText(const base::json::Value& value);

// Writes an answer's text with status as "application/json; charset=utf-8".
void writeAnswerText(httplib::Response& res, int status, std::string text);

// writeAnswerText of answerText(value).
void writeJSON(httplib::Response& res, int status, const base::json::Value& value);

// Writes {"error": message, "kind": kind} with status.
void writeErrorKind(httplib::Response& res, int status, std::string_view kind,
                    std::string_view message);

// writeErrorKind with the status and kind of err's exit code.
void writeError(httplib::Response& res, const base::Error& err);

}  // namespace qob::serve
