// How a message box's text is laid out in the dialog: the first paragraph is the headline
// (the title bar has the program's name), a last "Help: URL" paragraph a link, and only a
// web address becomes one.
#include <gtest/gtest.h>

#include "ui/message_box_gtk.h"

namespace {

using ui::MessageParts;

TEST(MessageParts, HeadlineBodyAndHelpLink) {
  struct Row {
    const char* text;
    MessageParts parts;
  };
  for (const Row& r : {
           Row{"Unable to update the Blockvale Game Launcher",
               {"Unable to update the Blockvale Game Launcher", "", ""}},
           Row{"Unable to update\n\nThe server sent a damaged file.\n\nHelp: https://aka.example/help",
               {"Unable to update", "The server sent a damaged file.", "https://aka.example/help"}},
           Row{"Unable to start\n\nHelp: https://aka.example/help",
               {"Unable to start", "", "https://aka.example/help"}},
           Row{"A\n\nB\n\nC\n\nHelp: http://x.example/", {"A", "B\n\nC", "http://x.example/"}},
           // Not web addresses: the paragraph stays text.
           Row{"A\n\nHelp: file:///etc/passwd", {"A", "Help: file:///etc/passwd", ""}},
           Row{"A\n\nHelp: https://x.example/\" onclick=\"", {"A", "Help: https://x.example/\" onclick=\"", ""}},
           Row{"A\n\nHelp: javascript:alert(1)", {"A", "Help: javascript:alert(1)", ""}},
           Row{"A\nsecond line of the headline\n\nB", {"A\nsecond line of the headline", "B", ""}},
       }) {
    EXPECT_EQ(ui::splitMessage(r.text), r.parts) << r.text;
  }
}

}  // namespace
