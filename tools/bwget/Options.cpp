#include "tools/bwget/Options.h"

#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "engine/api/EngineApi.h"

namespace bwget {
namespace {

constexpr const char* kHelp =
    "usage: bwget [options] SOURCE...\n"
    "Downloads one content from its SOURCEs: http://, https:// and ftp:// addresses of mirrors,\n"
    "btnode://A.B.C.D:PORT BitTorrent peers to dial, and tracker://http://HOST:PORT/PATH or\n"
    "tracker://udp://HOST:PORT trackers that name more peers (with --torrent; the torrent's own\n"
    "trackers are asked too).\n"
    "An FTP line may carry a user and password: ftp://USER:PASSWORD@HOST[:PORT]/PATH.\n"
    "\n"
    "  -t, --torrent FILE     the content's torrent: pieces are checked with SHA-1 and fetched\n"
    "                         from the sources and BitTorrent peers alike. Without it bwget\n"
    "                         makes a plain task from its HTTP and FTP sources, whose file is\n"
    "                         as good as they are.\n"
    "  -o, --output FILE      save as FILE\n"
    "  -d, --dir DIR          save into DIR under the content's own name (default: .)\n"
    "      --info FILE        the task's resume record (default: the output file + \".bwinfo\";\n"
    "                         with -d: DIR/NAME.bwinfo, NAME being the torrent file's name\n"
    "                         without \".torrent\", else the first source's last path segment).\n"
    "                         When it exists the download resumes from it.\n"
    "      --limit KIB        download limit in KiB/s, at most 32766 (default 0: none)\n"
    "      --max-sources N    connections to HTTP and FTP sources (default 49)\n"
    "      --max-peers N      BitTorrent peer connections (default 50)\n"
    "      --listen-port P    TCP port on which bwget accepts BitTorrent peers that dial it\n"
    "                         (default 8080); trackers and the LAN are told the port actually\n"
    "                         used. When another program holds it, the next free one of the 15\n"
    "                         ports after it is taken, so several bwget runs work side by side\n"
    "      --lan-port P       UDP port of LAN discovery (default 31576): engines on the local\n"
    "                         network that share it find each other's peers for the same torrent\n"
    "      --lan-interface A.B.C.D\n"
    "                         the address of the interface LAN discovery uses (default: the\n"
    "                         first non-loopback address; 127.0.0.1 keeps it on this host)\n"
    "      --no-lan           no LAN discovery\n"
    "      --rendezvous HOST:PORT  the rendezvous server through which engines reach each other\n"
    "                         over UDP (default: none, and then nothing is contacted)\n"
    "      --udp-port P       local UDP port of that transport (default 8000)\n"
    "      --no-p2p           no BitTorrent peers, sources only\n"
    "      --seed SECONDS     keep serving peers that long after completion (default 0)\n"
    "      --timeout SECONDS  give up when no byte has arrived for that long (default: never)\n"
    "      --ca-file FILE     trust the certificate authorities in FILE (PEM) besides the system's\n"
    "                         store when checking https:// sources\n"
    "      --ip-filter FILE   never connect to an address that FILE blocks. One range a line,\n"
    "                         FIRST-LAST [LEVEL]: two dotted quads joined by a dash without\n"
    "                         blanks, then an optional level (10.0.0.0-10.0.0.255 50). A level\n"
    "                         below 127, or none, blocks the range; 127 and above lets it\n"
    "                         through. Empty lines, lines starting with \"#\" and lines that\n"
    "                         do not read so are ignored.\n"
    "      --progress STYLE   bar (on standard error), json (one object a second on standard\n"
    "                         output) or none; default: bar on a terminal, else none\n"
    "      --stats FILE       send events (a piece that fails its check, naming its source; the\n"
    "                         first failed host lookup) to the statistics servers named in FILE,\n"
    "                         an INI file: [SubmitEventDownloadSeveral] SubmitUrl, SubmitUrl1, ...\n"
    "                         are tried in order until one answers \"error\":0; [SubmitEventDownload]\n"
    "                         InputDataKeyWord and SubmitDataKeyWord list (\";\"-separated) names\n"
    "                         that every record and every event must hold. Events go out once a\n"
    "                         second; those still waiting when bwget ends are dropped.\n"
    "      --engine-log       the engine's diagnostic lines (a download that stalls tells why)\n"
    "                         on standard error\n"
    "  -h, --help             this text\n"
    "      --version          version\n"
    "\n"
    "Exit status: 0 complete, 1 usage error, 2 the download failed or timed out (after a full\n"
    "disk the state is saved: the same command resumes once there is room), 130 interrupted\n"
    "(the state is saved: the same command resumes).\n"
    "Engine state goes to $XDG_CACHE_HOME/bwget (default ~/.cache/bwget).\n";

enum LongOnly {
  kInfo = 256,
  kLimit,
  kMaxSources,
  kMaxPeers,
  kListenPort,
  kRendezvous,
  kUdpPort,
  kNoP2p,
  kLanPort,
  kLanInterface,
  kNoLan,
  kSeed,
  kTimeout,
  kIpFilter,
  kCaFile,
  kProgress,
  kStats,
  kEngineLog,
  kVersion
};

constexpr option kLongOptions[] = {
    {"torrent", required_argument, nullptr, 't'},
    {"output", required_argument, nullptr, 'o'},
    {"dir", required_argument, nullptr, 'd'},
    {"info", required_argument, nullptr, kInfo},
    {"limit", required_argument, nullptr, kLimit},
    {"max-sources", required_argument, nullptr, kMaxSources},
    {"max-peers", required_argument, nullptr, kMaxPeers},
    {"listen-port", required_argument, nullptr, kListenPort},
    {"rendezvous", required_argument, nullptr, kRendezvous},
    {"udp-port", required_argument, nullptr, kUdpPort},
    {"no-p2p", no_argument, nullptr, kNoP2p},
    {"lan-port", required_argument, nullptr, kLanPort},
    {"lan-interface", required_argument, nullptr, kLanInterface},
    {"no-lan", no_argument, nullptr, kNoLan},
    {"seed", required_argument, nullptr, kSeed},
    {"timeout", required_argument, nullptr, kTimeout},
    {"ip-filter", required_argument, nullptr, kIpFilter},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"progress", required_argument, nullptr, kProgress},
    {"stats", required_argument, nullptr, kStats},
    {"engine-log", no_argument, nullptr, kEngineLog},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

struct NumberOption {
  int id;
  int low;
  int high;
  int Options::*field;
  const char* rule;
};

constexpr NumberOption kNumberOptions[] = {
    {kLimit, 0, 32766, &Options::limitKiB, "0 to 32766 (KiB/s)"},
    {kMaxSources, 0, 1000, &Options::maxSources, "0 to 1000"},
    {kMaxPeers, 0, 1000, &Options::maxPeers, "0 to 1000"},
    {kListenPort, 1, 65535, &Options::listenPort, "1 to 65535"},
    {kUdpPort, 1, 65535, &Options::udpPort, "1 to 65535"},
    {kSeed, 0, 1 << 30, &Options::seedSeconds, "a number of seconds"},
    {kTimeout, 1, 1 << 30, &Options::timeoutSeconds, "a number of seconds"},
};

const NumberOption* FindNumberOption(int id) {
  for (const NumberOption& number : kNumberOptions) {
    if (number.id == id) return &number;
  }
  return nullptr;
}

std::string OptionName(int val) {
  if (val < 256) return std::string("-") + static_cast<char>(val);
  for (const option& o : kLongOptions) {
    if (o.name && o.val == val) return std::string("--") + o.name;
  }
  return "?";
}

bool ParseInt(const char* text, int low, int high, int* out) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Why `text` cannot be a source; empty when it can.
std::string SourceProblem(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20) return "not a source";  // a line break would smuggle in a second source
  }
  for (std::string_view scheme : {"http://", "https://", "ftp://", "tracker://", "btnode://"}) {
    if (StartsWithNoCase(text, scheme)) return {};
  }
  return "not a source";
}

// A name that can only ever be one entry inside the save folder.
std::string PlainName(std::string name) {
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::string NameFromSource(const std::string& source) {
  const std::string address = source.substr(0, source.find_first_of("?#"));
  const size_t host = address.find("://");
  const size_t path = address.find('/', host == std::string::npos ? 0 : host + 3);
  if (path == std::string::npos) return PlainName("");
  return PlainName(address.substr(address.rfind('/') + 1));
}

std::string NameFromTorrent(const std::string& torrent) {
  std::string name = std::filesystem::path(torrent).filename().string();
  constexpr std::string_view kSuffix = ".torrent";
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  return PlainName(name);
}

std::string Absolute(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

const char* HelpText() { return kHelp; }

Command ParseOptions(int argc, char** argv, Options* out, std::string* error) {
  Options o;
  std::string output, dir, info;
  bool progressGiven = false;
  const auto fail = [error](std::string message) {
    *error = std::move(message);
    return Command::kUsageError;
  };
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, ":t:o:d:h", kLongOptions, nullptr);
    if (c == -1) break;
    const char* arg = optarg;
    if (arg && !*arg) return fail("option " + OptionName(c) + " needs a value");
    if (const bw::LanOptionRead lan = bw::ReadLanOption(OptionName(c), arg, &o.lan, error);
        lan != bw::LanOptionRead::kNotLanOption) {
      if (lan == bw::LanOptionRead::kInvalid) return Command::kUsageError;
      continue;
    }
    if (const NumberOption* number = FindNumberOption(c)) {
      if (!ParseInt(arg, number->low, number->high, &(o.*number->field))) {
        return fail(OptionName(c) + " takes " + number->rule);
      }
      continue;
    }
    switch (c) {
      case 't': o.torrent = arg; break;
      case 'o': output = arg; break;
      case 'd': dir = arg; break;
      case kInfo: info = arg; break;
      case kStats: o.statsConfig = Absolute(arg); break;
      case kIpFilter: o.ipFilter = Absolute(arg); break;
      case kCaFile: o.caFile = Absolute(arg); break;
      case kNoP2p: o.p2p = false; break;
      case kEngineLog: o.engineLog = true; break;
      case kRendezvous: {
        const std::string_view text = arg;
        const size_t colon = text.rfind(':');
        if (colon == 0 || colon == std::string_view::npos ||
            !ParseInt(arg + colon + 1, 1, 65535, &o.rendezvousPort)) {
          return fail("--rendezvous takes HOST:PORT");
        }
        o.rendezvousHost = text.substr(0, colon);
        break;
      }
      case kProgress: {
        const std::string_view style = arg;
        if (style == "bar") o.progress = ProgressStyle::kBar;
        else if (style == "json") o.progress = ProgressStyle::kJson;
        else if (style == "none") o.progress = ProgressStyle::kNone;
        else return fail("--progress takes bar, json or none");
        progressGiven = true;
        break;
      }
      case 'h': return Command::kHelp;
      case kVersion: return Command::kVersion;
      case ':': return fail("option " + OptionName(optopt) + " needs a value");
      default: return fail("unknown option " + (optopt > 0 ? OptionName(optopt) : std::string(argv[optind - 1])));
    }
  }
  for (int i = optind; i < argc; ++i) {
    const std::string problem = SourceProblem(argv[i]);
    if (!problem.empty()) return fail(problem + ": " + argv[i] + " (http://, https:// and ftp:// addresses only)");
    o.sources.emplace_back(argv[i]);
  }
  if (o.sources.empty() && o.torrent.empty()) return fail("no SOURCE given");
  if (!output.empty() && !dir.empty()) return fail("-o and -d exclude each other");
  if (!o.torrent.empty()) o.torrent = Absolute(o.torrent);
  if (!output.empty()) {
    if (output.ends_with('/')) return fail("-o names a file, not a folder: " + output);
    o.target = Absolute(output);
    o.fullPath = true;
    o.infoPath = o.target + ".bwinfo";
  } else {
    o.target = Absolute(dir.empty() ? "." : dir);
    if (!o.target.ends_with('/')) o.target += '/';
    o.infoPath = o.target + (o.torrent.empty() ? NameFromSource(o.sources.front()) : NameFromTorrent(o.torrent)) +
                 ".bwinfo";
  }
  if (!info.empty()) o.infoPath = Absolute(info);
  if (!o.caFile.empty() && !std::filesystem::is_regular_file(o.caFile)) return fail("--ca-file: no such file: " + o.caFile);
  if (!o.statsConfig.empty() && !std::filesystem::is_regular_file(o.statsConfig)) {
    return fail("--stats: no such file: " + o.statsConfig);
  }
  // The engine's records hold these in fixed fields; a cut path would name another file.
  for (const std::string* path : {&o.target, &o.infoPath}) {
    if (path->size() >= static_cast<size_t>(bw::kTextSize)) return fail("path too long: " + *path);
  }
  if (o.torrent.size() + 7 >= static_cast<size_t>(bw::kTextSize)) return fail("path too long: " + o.torrent);
  if (!progressGiven) o.progress = isatty(STDERR_FILENO) ? ProgressStyle::kBar : ProgressStyle::kNone;
  *out = std::move(o);
  return Command::kRun;
}

}  // namespace bwget
