/*
 * Implements the job server client's calls. A public call first copies the credentials under mu_,
 * checks the client id where the call needs one and encodes its body. Send then refuses unsafe
 * credentials or a base URL without an http scheme, builds the request and hands it to the shared
 * HttpClient. DoJSON sorts the answer: a 2xx body is decoded strictly into the caller's record,
 * anything else is read leniently as APIErrorResponse, and a 403 carrying the revocation code
 * becomes a RevokedError. Heartbeat sorts its own answer because it reports status, answer and
 * error body separately. Only creds_ changes after construction.
 */
#include "api/client.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.h"

namespace ferrovane::api {
namespace {

constexpr std::string_view kRuntimeConfigPath = "/api/client/v1/config";

// Far above any real answer; a wrong base URL pointing at a large file, or a
// misbehaving server, must not fill the memory (an answer is also parsed
// into a tree several times its size).
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Only blankness is checked. The lease, dedupe, config, heartbeat and completion calls use this
// check; the two register calls send without it.
std::optional<base::Error> RequireClientID(const Credentials& c) {
  if (base::IsBlank(c.client_id)) return base::Error("client_id missing");
  return std::nullopt;
}

// A control character in a credential would end up in the Authorization
// header (and could smuggle in another header): refuse before sending.
std::optional<base::Error> RequireSafeCredentials(const Credentials& c) {
  if (base::HasControlChar(c.client_id) || base::HasControlChar(c.client_token)) {
    return base::Error("client credentials hold a control character");
  }
  return std::nullopt;
}

// No header at all unless both parts are non-blank, so a client holding no credentials sends its
// register calls without one. Id "c1" and token "t9" give "Client c1:t9".
std::optional<std::string> AuthHeader(const Credentials& c) {
  if (base::IsBlank(c.client_id) || base::IsBlank(c.client_token)) return std::nullopt;
  return "Client " + c.client_id + ":" + c.client_token;
}

// The error record as failure messages print it: "{<error> <cancel time>}".
std::string FormatErrorBody(const APIErrorResponse& e) {
  // An absent cancel time prints as "<nil>" and an empty error as nothing, so an unreadable body
  // gives "{ <nil>}".
  return "{" + e.Error + " " + (e.CanceledAt ? base::FormatWithZone(*e.CanceledAt) : std::string("<nil>")) + "}";
}

// Both bounds are inclusive: 200 and 299 count, 300 does not. Heartbeat does not use this; it
// accepts only 200.
bool IsSuccess(long status) { return status >= 200 && status <= 299; }

bool IsRevocation(long status, const APIErrorResponse& e) {
  // Both parts must hold. A 403 with any other code, or the code under another status, stays an
  // ordinary failure.
  return status == 403 && base::EqualFold(e.Error, kRevokedCode);
}

base::HttpClientOptions Options(base::EnvLookup env) {
  // Each Client builds these once, in its constructor: one 60-second limit for the whole request,
  // the body cap above, and the environment lookup.
  base::HttpClientOptions o;
  o.timeout = std::chrono::seconds(60);
  o.max_body_bytes = kMaxAnswerBytes;
  o.env = std::move(env);
  return o;
}

// A job id goes into its path as given, but for the bytes that cannot stand
// in a request line and "#" and "?", which would end the path there.
std::string JobPath(std::string_view job_id, std::string_view call) {
  // Example: job id "a?b#c" gives "/api/client/v1/jobs/a%3Fb%23c/heartbeat".
  std::string segment;
  for (char c : base::PercentEncodeForWire(job_id)) {
    if (c == '#') {
      segment += "%23";
    } else if (c == '?') {
      segment += "%3F";
    } else {
      segment += c;
    }
  }
  return fmt::format("/api/client/v1/jobs/{}/{}", segment, call);
}

// The payload carries status 403 and the code itself as Msg, so the error's text is the code
// rather than the default message.
base::Error Revoked() { return MakeRevokedError(RevokedError{403, std::string(kRevokedCode)}); }

base::HttpRequest BuildRequest(std::string_view method, std::string url, const Credentials& creds,
                               const std::string* body) {
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  // Content-Type is set only with a body; the config GET passes nullptr and goes out with neither.
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *body;
  }
  if (auto auth = AuthHeader(creds)) req.headers.push_back({"Authorization", std::move(*auth)});
  return req;
}

}  // namespace

std::string RevokedError::Error() const { return Msg.empty() ? "client revoked or missing" : Msg; }

base::Error MakeRevokedError(RevokedError e) {
  // The text is read into a local before e is handed over by move, so it is fixed first.
  std::string text = e.Error();
  return base::Error::Typed(std::move(e), std::move(text));
}

bool IsRevoked(const base::Error& error) { return base::Find<RevokedError>(error) != nullptr; }

bool IsRevoked(const std::optional<base::Error>& error) { return error && IsRevoked(*error); }

// The id is trimmed here, but SetCredentials stores its values as given. One HttpClient serves
// every later call.
Client::Client(std::string_view base_url, std::string_view client_id, std::string client_token, base::EnvLookup env)
    : base_url_(TrimTrailingSlashes(base_url)),
      creds_{std::string(base::TrimSpace(client_id)), std::move(client_token)},
      http_(std::make_unique<base::HttpClient>(Options(std::move(env)))) {}

std::shared_ptr<Client> New(std::string_view base_url, std::string_view client_id, std::string client_token,
                            base::EnvLookup env) {
  return std::make_shared<Client>(base_url, client_id, std::move(client_token), std::move(env));
}

std::string Client::ClientID() const {
  std::lock_guard lock(mu_);
  return creds_.client_id;
}

std::string Client::ClientToken() const {
  std::lock_guard lock(mu_);
  return creds_.client_token;
}

Credentials Client::GetCredentials() const {
  std::lock_guard lock(mu_);
  return creds_;
}

void Client::SetCredentials(std::string client_id, std::string client_token) {
  // Both fields change under one lock, so GetCredentials never returns a new id with an old token.
  std::lock_guard lock(mu_);
  creds_.client_id = std::move(client_id);
  creds_.client_token = std::move(client_token);
}

base::Result<base::HttpResponse> Client::Send(const base::Ctx& ctx, const Credentials& creds, std::string_view method,
                                              std::string_view path, const std::string* body) {
  // The order is fixed: a control character in a credential is reported before a bad base URL, and
  // both are reported before any request is built.
  if (auto err = RequireSafeCredentials(creds)) return std::unexpected(std::move(*err));
  // Never guessed: without a scheme libcurl would speak plain HTTP.
  if (!base::HasHttpScheme(base_url_)) {
    return base::Fail(fmt::format("server base URL {} does not start with http:// or https://", base::Quote(base_url_)));
  }
  // path must begin with "/", since base_url_ keeps no trailing slash to join on.
  return http_->Do(ctx, BuildRequest(method, base_url_ + std::string(path), creds, body));
}

template <class Resp>
CallResult Client::DoJSON(const base::Ctx& ctx, const Credentials& creds, std::string_view method,
                          std::string_view path, const std::string* body, Resp& answer) {
  base::Result<base::HttpResponse> resp = Send(ctx, creds, method, path, body);
  // No answer at all (a refusal above, a network failure, a timeout or a body over the cap) gives
  // status 0 with Send's error.
  if (!resp) return {0, resp.error()};
  const long status = resp->status;
  if (IsSuccess(status)) {
    // A 2xx whose body does not decode keeps its real status alongside the decode error, so a
    // nonzero status alone does not mean success.
    if (base::Status st = json::DecodeFirst(resp->body, answer); !st) return {status, st.error()};
    return {status, std::nullopt};
  }
  APIErrorResponse e;
  // Whatever fails to decode stays empty. A 500 with a non-JSON body yields "POST
  // /api/client/v1/jobs/lease failed: status=500 body={ <nil>}".
  json::DecodeLenient(resp->body, e);
  if (IsRevocation(status, e)) return {status, Revoked()};
  return {status, base::Error(fmt::format("{} {} failed: status={} body={}", method, path, status, FormatErrorBody(e)))};
}

namespace {

// Encodes a request body: compact, with the trailing line feed.
template <class Req>
base::Result<std::string> Body(const Req& req) {
  return json::Encode(req, {.trailing_newline = true});
}

}  // namespace

template <class Resp, class Req>
base::Result<Resp> Client::PostJSON(const base::Ctx& ctx, const Credentials& creds, std::string_view path,
                                    const Req& req) {
  base::Result<std::string> body = Body(req);
  // The status is dropped: callers of PostJSON see only the answer or the error.
  if (!body) return std::unexpected(body.error());
  Resp answer;
  CallResult r = DoJSON(ctx, creds, "POST", path, &*body, answer);
  if (r.error) return std::unexpected(*r.error);
  return answer;
}

base::Result<RegisterStartResponse> Client::RegisterStart(const base::Ctx& ctx, const RegisterStartRequest& req) {
  return PostJSON<RegisterStartResponse>(ctx, GetCredentials(), "/api/client/v1/register/start", req);
}

base::Result<RegisterPollResponse> Client::RegisterPoll(const base::Ctx& ctx, const RegisterPollRequest& req) {
  return PostJSON<RegisterPollResponse>(ctx, GetCredentials(), "/api/client/v1/register/poll", req);
}

base::Result<std::optional<RuntimeConfigResponse>> Client::GetRuntimeConfig(const base::Ctx& ctx) {
  // One copy of the credentials serves the id check, the header and, in the other calls, the body,
  // so a concurrent SetCredentials cannot mix two pairs into one request.
  Credentials creds = GetCredentials();
  if (auto err = RequireClientID(creds)) return std::unexpected(*err);
  RuntimeConfigResponse cfg;
  CallResult r = DoJSON(ctx, creds, "GET", kRuntimeConfigPath, nullptr, cfg);
  // No settings kept for this client: the local defaults apply.
  if (r.status == 404) return std::optional<RuntimeConfigResponse>();
  // This check comes after the 404 test because DoJSON reports a 404 as an error too. Any other
  // failure, including a 2xx that does not decode, is passed on.
  if (r.error) return std::unexpected(*r.error);
  return std::optional<RuntimeConfigResponse>(std::move(cfg));
}

base::Result<LeaseResponse> Client::LeaseJob(const base::Ctx& ctx) {
  Credentials creds = GetCredentials();
  if (auto err = RequireClientID(creds)) return std::unexpected(*err);
  return PostJSON<LeaseResponse>(ctx, creds, "/api/client/v1/jobs/lease", LeaseRequest{creds.client_id});
}

base::Result<DedupeClaimResponse> Client::DedupeClaim(const base::Ctx& ctx, DedupeClaimRequest req) {
  Credentials creds = GetCredentials();
  if (auto err = RequireClientID(creds)) return std::unexpected(*err);
  // Any id the caller placed in the request is overwritten.
  req.ClientID = creds.client_id;
  return PostJSON<DedupeClaimResponse>(ctx, creds, "/api/client/v1/dedupe/claim", req);
}

HeartbeatResult Client::Heartbeat(const base::Ctx& ctx, std::string_view job_id, HeartbeatRequest req) {
  Credentials creds = GetCredentials();
  HeartbeatResult out;
  if (auto err = RequireClientID(creds)) {
    out.error = std::move(err);
    return out;
  }
  req.ClientID = creds.client_id;
  base::Result<std::string> body = Body(req);
  if (!body) {
    out.error = body.error();
    return out;
  }
  // This goes through Send rather than DoJSON because the caller needs the status and error body
  // even when no error is set.
  base::Result<base::HttpResponse> resp = Send(ctx, creds, "POST", JobPath(job_id, "heartbeat"), &*body);
  if (!resp) {
    out.error = resp.error();
    return out;
  }
  out.status = resp->status;
  // Only exactly 200 is decoded. A 204 or any other status lands below, giving an error body with
  // no error set.
  if (out.status == 200) {
    HeartbeatResponse answer;
    if (base::Status st = json::DecodeFirst(resp->body, answer); !st) {
      out.error = st.error();
    } else {
      out.response = std::move(answer);
    }
    return out;
  }
  APIErrorResponse e;
  json::DecodeLenient(resp->body, e);
  // error is set only for a revocation. For any other status the caller judges status and
  // error_body, for instance a body whose error is "job_canceled".
  if (IsRevocation(out.status, e)) out.error = Revoked();
  out.error_body = std::move(e);
  return out;
}

CallResult Client::Complete(const base::Ctx& ctx, std::string_view job_id, CompleteRequest req) {
  Credentials creds = GetCredentials();
  // Errors found before sending come back with status 0, like failures to reach the server.
  if (auto err = RequireClientID(creds)) return {0, std::move(err)};
  req.ClientID = creds.client_id;
  base::Result<std::string> body = Body(req);
  if (!body) return {0, body.error()};
  // Ignored only lets DecodeFirst check the body and drops its contents, so a 2xx counts as
  // success only if the body decodes.
  json::Ignored answer;
  return DoJSON(ctx, creds, "POST", JobPath(job_id, "complete"), &*body, answer);
}

}  // namespace ferrovane::api
