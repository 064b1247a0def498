// vornelle-invoke: loads the plugin the way a host does and runs one method.

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "plugin_handle.h"

namespace {

using namespace vornelle::tools;

constexpr const char* kUsage = R"(usage: vornelle-invoke [--library PATH] METHOD [PARAMS_JSON | -]
       vornelle-invoke --version | --help

Loads libvornelle.so (by default the one beside this program; --library PATH is taken
relative to the working directory), calls initialize with the library's directory, then runs
METHOD with the parameter text PARAMS_JSON (read from standard input when omitted or "-").
Prints the result text; exits 0 on success, 1 when the plugin returned an error result, 2
when no result text came back or the library could not be loaded.

methods:
  detect                  vornelle-invoke detect '{"file_path":"book.m4a"}'
  extract_metadata        vornelle-invoke extract_metadata '{"file_path":"/books/a/01.m4b","extract_cover":true}'
  write_metadata          vornelle-invoke write_metadata '{"file_path":"01.mp3","title":"Chapter 1","cover_path":"cover.jpg"}'
  get_stream_url          vornelle-invoke get_stream_url '{"file_path":"/books/a/01.m4b","transcode":"mp3","seek":"90"}'
  initialize              vornelle-invoke initialize '{"plugin_path":"/srv/host/plugins/vornelle"}'
  configure               vornelle-invoke configure '{"ffmpeg_path":"/usr/bin/ffmpeg"}'
  get_metadata_read_size  vornelle-invoke get_metadata_read_size '{}'
  get_decryption_plan     vornelle-invoke get_decryption_plan '{}'
  garbage_collect         vornelle-invoke garbage_collect '{}'

options:
  -l, --library PATH  the plugin library to load
  -V, --version       print the versions of this tool, the library, TagLib and ffprobe
  -h, --help          print this text
)";

}  // namespace

// Handles the options, collects the parameter text, loads the plugin, initializes it and makes the
// one requested call. Result text goes to stdout and the tool's own messages to stderr, so the
// output can be piped even when the plugin reports an error.
int main(int argc, char** argv) {
  static const option kLong[] = {{"library", required_argument, nullptr, 'l'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  std::string library;
  bool version = false;
  // Silences getopt's own messages; the cases below print theirs instead.
  opterr = 0;
  // "+": options end at the method name, so that a parameter text is never taken for one.
  for (int c; (c = getopt_long(argc, argv, "+:l:Vh", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'l': library = optarg; break;
      case 'V': version = true; break;
      // Returns at once, so --help wins over a --version given before it.
      case 'h': std::cout << kUsage; return 0;
      // The colon after the plus sign in the option string makes getopt_long return ':' for a
      // missing value instead of '?'.
      case ':':
        std::cerr << "vornelle-invoke: option " << argv[optind - 1] << " needs a value (see --help)\n";
        return 2;
      default:
        std::cerr << "vornelle-invoke: unknown option " << argv[optind - 1] << " (see --help)\n";
        return 2;
    }
  }
  std::string load_error;
  // The report is printed even when loading failed, since it then carries the reason; only the
  // exit status differs.
  if (version) {
    const std::optional<PluginHandle> plugin = PluginHandle::load(library, load_error);
    std::cout << version_report("vornelle-invoke", plugin ? &*plugin : nullptr, load_error);
    return plugin ? 0 : 2;
  }
  // What remains after the options is METHOD and at most one parameter text.
  if (optind >= argc || argc - optind > 2) {
    std::cerr << "vornelle-invoke: " << (optind >= argc ? "no method named" : "too many arguments")
              << " (see --help)\n";
    return 2;
  }
  const std::string method = argv[optind];
  std::string params;
  // An omitted text and "-" both read standard input to its end, so on a terminal the tool waits
  // for end of input.
  if (optind + 1 < argc && std::strcmp(argv[optind + 1], "-") != 0) {
    params = argv[optind + 1];
  } else {
    params.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  const std::optional<PluginHandle> plugin = PluginHandle::load(library, load_error);
  if (!plugin) {
    std::cerr << "vornelle-invoke: " << load_error << "\n";
    return 2;
  }
  // The directory is quoted as JSON because it becomes part of a parameter text. If it is not
  // UTF-8, this call is skipped and METHOD still runs. The reply is ignored. When METHOD is itself
  // initialize, the plugin gets that call twice, the second time with the user's parameters.
  const std::optional<std::string> plugin_dir = json_string(plugin->directory());
  if (plugin_dir) plugin->call("initialize", "{\"plugin_path\":" + *plugin_dir + "}");

  const Reply reply = plugin->call(method.c_str(), params);
  // Tested before the status: without text there is nothing to print, and the exit status is 2
  // whatever the plugin returned.
  if (!reply.text) {
    std::cerr << "vornelle-invoke: no result text (status " << reply.status
              << "): the method name or parameter text is not UTF-8, or the parameter text is not JSON\n";
    return 2;
  }
  std::cout << *reply.text << "\n";
  // An error result with text has been printed like a success; only the 1 tells them apart.
  return reply.status == 0 ? 0 : 1;
}
