// The about box in a real GTK+ 2 window (run under a virtual X display).
#include "support/support.h"

#include <gtk/gtk.h>

using namespace testing_support;

namespace {

void settle()
{
    while (gtk_events_pending())
        gtk_main_iteration();
}

} // namespace

TEST(AboutBox, OneWindowRaisedAgainThenANewOneAfterClosing)
{
    if (!orvane::gui_available())
        GTEST_SKIP() << "no X display";
    InputPlugin *ip = input();
    size_t before = orvane::dialogs().size();

    ip->about();
    settle();
    ASSERT_EQ(orvane::dialogs().size(), before + 1);
    const orvane::DialogRecord &first = *orvane::dialogs().back();
    EXPECT_EQ(first.title, "About Monkey's Audio Plugin");
    EXPECT_EQ(first.button, "Ok");
    EXPECT_FALSE(first.text.empty());
    GtkWidget *window = first.window;
    ASSERT_NE(window, nullptr);

    // A second call raises the window that is open; no second one is made.
    ip->about();
    settle();
    EXPECT_EQ(orvane::dialogs().size(), before + 1);
    EXPECT_EQ(first.window, window);

    // Closing it clears the plug-in's pointer: the next call makes a new one.
    gtk_widget_destroy(window);
    settle();
    EXPECT_EQ(first.window, nullptr);
    ip->about();
    settle();
    ASSERT_EQ(orvane::dialogs().size(), before + 2);
    EXPECT_NE(orvane::dialogs().back()->window, nullptr);
    gtk_widget_destroy(orvane::dialogs().back()->window);
    settle();
}
