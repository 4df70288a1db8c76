/*
 * Turns a JSON file, one environment variable and the command line into one ServiceSettings value,
 * then completes and checks it. parseServiceArgs() goes over the arguments twice, first to load
 * configuration files and then to apply the options on top. Both sources check the form of single
 * values as they read them, while rules that span several fields wait for finishSettings(). That
 * has to run last, because it takes an empty field to mean "not set" and fills in the default.
 */
#include "service/settings.h"

#include <cerrno>
#include <cstdlib>

#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/proto/labels.h"

namespace qlm::svc {

// Nothing ties this text to the parsers: option names are matched by hand in parseServiceArgs()
// and file keys in loadSettingsFile(), so a renamed setting has to be changed there too.
const char kServiceUsage[] =
    "usage: quillmoor-service --data DIR [options]\n"
    "\n"
    "The Quillmoor account and mesh service.\n"
    "\n"
    "options (configuration file keys in brackets):\n"
    "  --config FILE          read settings from a JSON file first\n"
    "  --listen HOST:PORT     address to listen on; port 0 lets the system choose\n"
    "                         (\"listen\", default 127.0.0.1:8080)\n"
    "  --data DIR             data directory (\"data\")\n"
    "  --db FILE|URI          SQLite database file, or a PostgreSQL connection URI\n"
    "                         postgresql://... shared by several service processes\n"
    "                         (\"database\", default DIR/service.db)\n"
    "  --outbox DIR           e-mail outbox when no SMTP server is set\n"
    "                         (\"outbox\", default DIR/outbox)\n"
    "  --log FILE             log file, - for standard error (\"log\", default DIR/service.log)\n"
    "  --tls-cert FILE        PEM certificate chain; turns on TLS (\"tls_cert\")\n"
    "  --tls-key FILE         PEM private key (\"tls_key\")\n"
    "  --plain-http           allow plain HTTP on an address other than loopback,\n"
    "                         behind a TLS terminator (\"plain_http\")\n"
    "  --trusted-proxy IP     a proxy whose X-Forwarded-For is believed; repeatable\n"
    "                         (\"trusted_proxies\")\n"
    "  --mail-from ADDR       sender of e-mail (\"mail_from\")\n"
    "  --smtp-url URL         smtps://host:465 or smtp://host:587 (\"smtp_url\")\n"
    "  --smtp-user NAME       SMTP user (\"smtp_user\"); the password comes from the\n"
    "                         file (\"smtp_password\") or QLM_SMTP_PASSWORD\n"
    "  --smtp-insecure        allow SMTP without TLS (\"smtp_insecure\")\n"
    "  --auth-label TEXT      service authentication label, 12 bytes ending in a line\n"
    "                         feed; \\n stands for it (\"auth_label\")\n"
    "  --renewal-label TEXT   token renewal label, 13 bytes ending in | (\"renewal_label\")\n"
    "  --threads N            network threads (\"threads\", default 2)\n"
    "  --workers N            worker threads (\"workers\", default 4)\n"
    "  --help, --version\n"
    "\n"
    "Sign-in providers are set only in the file: \"providers\": [{\"id\": \"google\",\n"
    "\"issuers\": [...], \"audiences\": [...], \"jwks_file\": FILE or \"jwks_url\": URL}].\n";

namespace {

// Splits HOST:PORT and writes to `s` only when both halves are good. "[::1]:8080" has its bracket
// at index 4, so the host is the 3 characters from index 1, "::1", and the port starts at index 6.
Status parseListen(const std::string& v, ServiceSettings& s) {
  std::string host, port;
  if (hasPrefix(v, "[")) {
    size_t close = v.find(']');
    if (close == std::string::npos || close + 1 >= v.size() || v[close + 1] != ':') {
      return Error(strf("listen: bad address %s", goQuote(v).c_str()));
    }
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else {
    // The last colon divides the text, so colons before it stay in the host.
    size_t colon = v.rfind(':');
    if (colon == std::string::npos) return Error(strf("listen: bad address %s", goQuote(v).c_str()));
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear an old value, so it is zeroed
  // first. The test for an empty port matters because strtol reads empty text as 0, which is a
  // valid port here; `*end` catches trailing text as in "80x".
  errno = 0;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || errno != 0 || p < 0 || p > 65535 || host.empty()) {
    return Error(strf("listen: bad address %s", goQuote(v).c_str()));
  }
  s.listenHost = host;
  s.listenPort = static_cast<uint16_t>(p);
  return {};
}

// Keeps the same range, 1 to 256, as loadSettingsFile() does for these counts; change both
// together. `what` is the option name shown in the error.
Result<int> parseCount(const std::string& what, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > 256) {
    return Error(strf("%s: %s is not a number from 1 to 256", what.c_str(), goQuote(v).c_str()));
  }
  return static_cast<int>(n);
}

// "\n" written as two characters on a command line stands for a line feed.
std::string unescapeLabel(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Other backslashes, including one at the very end, are kept as they are. An authentication
    // label typed as 11 characters plus \n is 13 characters long and comes out as the 12 bytes
    // finishSettings() demands. Labels from the JSON file do not pass through here, since JSON has
    // its own escape for a line feed.
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Accepts empty text, so callers test for emptiness or length themselves. Line feeds and other
// control characters fail.
bool printableAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A missing key or null leaves `out` as it was, while a list that is present replaces it, even an
// empty one. After an error `out` may hold the elements read so far.
Status readStringList(const Json& j, const char* key, std::vector<std::string>& out) {
  const Json* v = findKey(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Error(strf("%s: a list of texts is expected", key));
  out.clear();
  for (const Json& e : *v) {
    if (!e.is_string()) return Error(strf("%s: a list of texts is expected", key));
    out.push_back(e.get<std::string>());
  }
  return {};
}

}  // namespace

// Reads over whatever `s` already holds, so the built-in defaults have to be in place. An error
// can leave `s` partly changed; parseServiceArgs() then gives up the whole result. Keys that are
// not looked up here raise no error.
Status loadSettingsFile(const std::string& path, ServiceSettings& s) {
  auto text = readFile(path);
  if (!text) return text.error();
  auto parsed = parseJson(text.value());
  if (!parsed || !parsed.value().is_object()) {
    return Error(strf("%s: not a JSON object", path.c_str()));
  }
  const Json& j = parsed.value();
  // Puts the file's path in front of an error, so that a message about a key also says which file
  // it came from.
  auto wrap = [&](const Status& st) -> Status {
    if (st) return st;
    return Error::wrap(path, st.error());
  };
  // Goes through a local because one text sets two fields; empty means the key was not given.
  std::string listen;
  QLM_TRY(wrap(readString(j, "listen", listen)));
  if (!listen.empty()) QLM_TRY(wrap(parseListen(listen, s)));
  // Each row ties a key to the address of its field, so a further text setting needs only one more
  // row.
  for (auto [key, out] :
       std::initializer_list<std::pair<const char*, std::string*>>{{"data", &s.dataDir},
                                                                   {"database", &s.database},
                                                                   {"outbox", &s.outbox},
                                                                   {"log", &s.logFile},
                                                                   {"tls_cert", &s.tlsCert},
                                                                   {"tls_key", &s.tlsKey},
                                                                   {"mail_from", &s.mailFrom},
                                                                   {"smtp_url", &s.smtp.url},
                                                                   {"smtp_user", &s.smtp.user},
                                                                   {"smtp_password", &s.smtp.password},
                                                                   {"auth_label", &s.authLabel},
                                                                   {"renewal_label", &s.renewalLabel}}) {
    QLM_TRY(wrap(readString(j, key, *out)));
  }
  QLM_TRY(wrap(readBool(j, "plain_http", s.plainHttp)));
  QLM_TRY(wrap(readBool(j, "smtp_insecure", s.smtp.allowInsecure)));
  // Read as 64-bit numbers and checked before the casts below: 4294967297 would otherwise shrink
  // to 1 and pass. They start from the present values, so that a missing key keeps them.
  int64_t threads = s.threads, workers = s.workers;
  QLM_TRY(wrap(readInt64(j, "threads", threads)));
  QLM_TRY(wrap(readInt64(j, "workers", workers)));
  if (threads < 1 || threads > 256 || workers < 1 || workers > 256) {
    return Error(strf("%s: threads and workers must be from 1 to 256", path.c_str()));
  }
  s.threads = static_cast<int>(threads);
  s.workers = static_cast<int>(workers);
  QLM_TRY(wrap(readStringList(j, "trusted_proxies", s.trustedProxies)));
  // A list in the file replaces the providers read before it, for example from an earlier
  // --config.
  if (const Json* ps = findKey(j, "providers"); ps && !ps->is_null()) {
    if (!ps->is_array()) return Error(strf("%s: providers: a list is expected", path.c_str()));
    s.providers.clear();
    for (const Json& p : *ps) {
      if (!p.is_object()) return Error(strf("%s: providers: objects are expected", path.c_str()));
      // A fresh value for each entry, so nothing carries over from the provider before. Fields
      // left out stay empty, and finishSettings() judges them.
      ProviderSettings ps1;
      QLM_TRY(wrap(readString(p, "id", ps1.id)));
      QLM_TRY(wrap(readStringList(p, "issuers", ps1.issuers)));
      QLM_TRY(wrap(readStringList(p, "audiences", ps1.audiences)));
      QLM_TRY(wrap(readString(p, "jwks_file", ps1.jwksFile)));
      QLM_TRY(wrap(readString(p, "jwks_url", ps1.jwksUrl)));
      s.providers.push_back(std::move(ps1));
    }
  }
  return {};
}

// Needs argc of at least 1, since the program name is skipped. --help and --version only set
// flags: the rest is still parsed, and a bad argument or an unreadable file still ends in an
// error.
Result<ParsedArgs> parseServiceArgs(int argc, char** argv) {
  ParsedArgs out;
  ServiceSettings& s = out.settings;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The file comes first so that the command line overrides it.
  for (size_t i = 0; i < args.size(); ++i) {
    // Several --config files are loaded in the order given, each over the last.
    std::string a = args[i];
    if (a == "--config" || hasPrefix(a, "--config=")) {
      std::string path;
      if (a == "--config") {
        if (i + 1 >= args.size()) return Error("--config needs a value");
        path = args[++i];
      } else {
        // 9 is the length of "--config=".
        path = a.substr(9);
      }
      QLM_TRY(loadSettingsFile(path, s));
    }
  }
  // Placed between the two passes, so the variable wins over the file's password. A variable that
  // is set but empty is ignored.
  if (const char* pw = std::getenv("QLM_SMTP_PASSWORD"); pw && *pw) s.smtp.password = pw;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i], value;
    bool inlineValue = false;
    if (hasPrefix(arg, "--") && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inlineValue = true;
    }
    // Fetches the value of an option that takes one. It moves the loop's own `i` forward, so the
    // next round does not read the value as an option. An inline value may be empty: "--db="
    // brings back the default database.
    auto need = [&]() -> Status {
      if (inlineValue) return {};
      if (i + 1 >= args.size()) return Error(arg + " needs a value");
      value = args[++i];
      return {};
    };
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--version") {
      out.version = true;
    } else if (arg == "--config") {
      QLM_TRY(need());  // read above
    } else if (arg == "--listen") {
      QLM_TRY(need());
      QLM_TRY(parseListen(value, s));
    } else if (arg == "--data") {
      QLM_TRY(need());
      s.dataDir = value;
    } else if (arg == "--db") {
      QLM_TRY(need());
      s.database = value;
      // Only the last --db counts, so a warning about an earlier one is dropped. This clears the
      // whole list, which would also lose warnings added by other options.
      out.warnings.clear();
      if (uriHasPassword(value)) {
        out.warnings.push_back(
            "the database password in --db is visible to other users of this computer; put the URI in the "
            "configuration file (mode 0600) or the password in a pgpass file");
      }
    } else if (arg == "--outbox") {
      QLM_TRY(need());
      s.outbox = value;
    } else if (arg == "--log") {
      QLM_TRY(need());
      s.logFile = value;
    } else if (arg == "--tls-cert") {
      QLM_TRY(need());
      s.tlsCert = value;
    } else if (arg == "--tls-key") {
      QLM_TRY(need());
      s.tlsKey = value;
    } else if (arg == "--plain-http") {
      s.plainHttp = true;
    } else if (arg == "--trusted-proxy") {
      QLM_TRY(need());
      // Adds to the proxies from the file, where most other options replace the file's value.
      s.trustedProxies.push_back(value);
    } else if (arg == "--mail-from") {
      QLM_TRY(need());
      s.mailFrom = value;
    } else if (arg == "--smtp-url") {
      QLM_TRY(need());
      s.smtp.url = value;
    } else if (arg == "--smtp-user") {
      QLM_TRY(need());
      s.smtp.user = value;
    } else if (arg == "--smtp-insecure") {
      s.smtp.allowInsecure = true;
    } else if (arg == "--auth-label") {
      QLM_TRY(need());
      s.authLabel = unescapeLabel(value);
    } else if (arg == "--renewal-label") {
      QLM_TRY(need());
      s.renewalLabel = unescapeLabel(value);
    } else if (arg == "--threads" || arg == "--workers") {
      QLM_TRY(need());
      auto n = parseCount(arg, value);
      if (!n) return n.error();
      (arg == "--threads" ? s.threads : s.workers) = n.value();
    } else {
      return Error(strf("unknown argument %s", goQuote(arg).c_str()));
    }
  }
  return out;
}

// Looks in the two places a password can stand: before the '@' and in the query. A plain file path
// has no "://" and gives false.
bool uriHasPassword(const std::string& uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = uri.substr(scheme + 3);
  size_t end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) return true;
  if (end == std::string::npos) return false;
  size_t q = rest.find('?', end);
  if (q == std::string::npos) return false;
  // The added '&' lets one search find the parameter in first place as well as later ones, and
  // keeps a name that merely ends in "password" from matching: "?password=x" becomes
  // "&password=x".
  std::string query = "&" + rest.substr(q + 1);
  return query.find("&password=") != std::string::npos;
}

// Changes `s` as well as checking it. The data directory is settled first because the default
// paths are built on it.
Status finishSettings(ServiceSettings& s) {
  if (s.dataDir.empty()) return Error("a data directory is needed (--data DIR)");
  // Makes the default paths independent of later changes of the working directory. A database,
  // outbox or log path that was given stays as written.
  auto abs = absPath(s.dataDir);
  if (!abs) return abs.error();
  s.dataDir = abs.value();
  if (s.database.empty()) s.database = joinPath(s.dataDir, "service.db");
  if (s.outbox.empty()) s.outbox = joinPath(s.dataDir, "outbox");
  if (s.logFile.empty()) s.logFile = joinPath(s.dataDir, "service.log");
  if (s.authLabel.empty()) s.authLabel = std::string(kServiceAuthLabel);
  if (s.renewalLabel.empty()) s.renewalLabel = std::string(kRenewalLabel);

  const std::string& al = s.authLabel;
  // The length is tested first, since back() needs a text that is not empty. The line feed would
  // fail printableAscii(), so only the first 11 bytes go to it.
  if (al.size() != 12 || al.back() != '\n' || !printableAscii(std::string_view(al).substr(0, 11))) {
    return Error("the service authentication label must be 11 printable ASCII characters and a line feed");
  }
  const std::string& rl = s.renewalLabel;
  if (rl.size() != 13 || rl.back() != '|' || !printableAscii(rl)) {
    return Error("the token renewal label must be 13 printable ASCII characters ending in |");
  }
  // The two differ only when exactly one of the files was given.
  if (s.tlsCert.empty() != s.tlsKey.empty()) {
    return Error("TLS needs both a certificate (--tls-cert) and a key (--tls-key)");
  }
  bool loopback = s.listenHost == "localhost" || s.listenHost == "::1" || hasPrefix(s.listenHost, "127.");
  // The listener then gets a numeric address rather than a name to look up.
  if (s.listenHost == "localhost") s.listenHost = "127.0.0.1";
  if (s.tlsCert.empty() && !loopback && !s.plainHttp) {
    return Error(
        "plain HTTP is only for loopback: give a certificate (--tls-cert, --tls-key), or "
        "--plain-http behind a TLS terminator");
  }
  // The address is later written between angle brackets in the SMTP session, so brackets and
  // spaces are refused here.
  if (!printableAscii(s.mailFrom) || s.mailFrom.find('@') == std::string::npos ||
      s.mailFrom.find_first_of("<> ") != std::string::npos) {
    return Error(strf("mail_from: %s is not an address", goQuote(s.mailFrom).c_str()));
  }
  if (!s.smtp.url.empty() && !printableAscii(s.smtp.url)) return Error("smtp_url: not a URL");
  // The SMTP settings hold their own copy of the sender, taken once `mailFrom` has passed its
  // check.
  s.smtp.from = s.mailFrom;
  for (const ProviderSettings& p : s.providers) {
    // The two key sources compare equal when both are empty or both are set, so exactly one has to
    // be given.
    if (p.id.empty() || p.issuers.empty() || p.audiences.empty() || (p.jwksFile.empty() == p.jwksUrl.empty())) {
      return Error(
          strf("provider %s: needs an id, issuers, audiences and one of jwks_file or jwks_url", goQuote(p.id).c_str()));
    }
  }
  return {};
}

}  // namespace qlm::svc
