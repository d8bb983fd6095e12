// tessel: the publisher. Turns folders into releases of a static distribution tree, offers
// them in its product manifests, and looks after the tree; any web server, CDN or object
// store serves the tree as it is.
#include <iostream>
#include <string_view>

#include "platform/platform.h"
#include "printable.h"
#include "publisher.h"
#include "tessel/manifests.h"

namespace {

// run receives its own argument list, in which argv[0] is the command's name and not the
// program's.
struct CommandEntry {
  std::string_view name;
  int (*run)(int argc, char** argv);
  std::string_view summary;
};

// The one list behind the help text, the help command and the dispatch in main; a new command
// needs only its entry here.
constexpr CommandEntry commands[] = {
    {"release", publisher::runRelease, "make a release of a folder"},
    {"publish", publisher::runPublish, "offer a release in a channel's product manifest"},
    {"list", publisher::runList, "list the releases of the product manifests"},
    {"prune", publisher::runPrune, "drop old releases from the product manifests"},
    {"gc", publisher::runGc, "remove what no listed release uses"},
    {"verify", publisher::runVerify, "check that every listed release can be installed"},
    {"keygen", publisher::runKeygen, "make a key pair for signing product manifests"},
    {"sign", publisher::runSign, "sign the product manifests again, with a new expiry"},
};

std::string overview() {
  std::string text =
      "Usage: tessel COMMAND [options]\n"
      "The publisher of Blockvale releases: writes a distribution tree that any web server serves.\n\n"
      "Commands:\n";
  for (const CommandEntry& c : commands) {
    // Pads names to 10 columns: gc gets 8 spaces, release 3. A name may have at most 10 letters,
    // since the unsigned subtraction would wrap and the string constructor throw.
    text += "  " + std::string(c.name) + std::string(10 - c.name.size(), ' ') + std::string(c.summary) + "\n";
  }
  text +=
      "\n'tessel COMMAND --help' tells more of each.\n"
      "  -h, --help     show this help and exit\n"
      "  --version      show the version and exit\n";
  return text;
}

// Returns the exit code for main to pass on, after the problem and the full help have gone to
// standard error.
int usage(std::string_view problem) {
  std::cerr << "tessel: " << problem << "\n" << overview();
  return cli::usage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a command is needed");
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h" || word == "help") {
    if (word == "help" && argc > 2) {
      for (const CommandEntry& c : commands) {
        if (c.name == argv[2]) {
          // Turns "help gc" into a call of gc with --help. The text is an array because argv needs
          // writable characters, and the list ends with nullptr as a real argv does.
          char help[] = "--help";
          char* helpArgv[] = {argv[2], help, nullptr};
          return c.run(2, helpArgv);
        }
      }
      return usage("unknown command " + cli::quoted(argv[2]));
    }
    std::cout << overview();
    return cli::success;
  }
  if (word == "--version") {
    std::cout << cli::versionText("tessel") << "\n";
    return cli::success;
  }
  // Help and version requests have returned by now; the setup has to come before a command starts
  // its threads.
  tessel::init();
  // Encoders come and go on many threads; their freed tables must not stay resident.
  brelin::platform::returnLargeBuffersToTheSystem();
  for (const CommandEntry& c : commands) {
    // Drops the program's name: "tessel sign DIST" with argc 3 reaches runSign as argc 2 and
    // argv[0] "sign".
    if (c.name == word) return c.run(argc - 1, argv + 1);
  }
  return usage((word.rfind("-", 0) == 0 ? "unknown option " : "unknown command ") + cli::quoted(word));
}
