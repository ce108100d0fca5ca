// SPDX-License-Identifier: BSD-2-Clause
// The about box in a real GTK+ 2 window (run under a virtual X display).
#include "support/failing_allocator.h"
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

// The host makes its dialog in C++, and may fail to by throwing: no
// exception leaves the plug-in, no window is kept, and the next call makes
// one.
TEST(AboutBox, ADialogTheHostFailsToMakeIsNoWindow)
{
    if (!orvane::gui_available())
        GTEST_SKIP() << "no X display";
    InputPlugin *ip = input();
    int failures = 0;
    for (long n = 1;; n++) {
        const size_t before = orvane::dialogs().size();
        const failing_allocator::Attempt a = failing_allocator::attempt(n, [&] { ip->about(); });
        settle();
        EXPECT_FALSE(a.threw) << "allocation " << n;
        if (a.failed) {
            failures++;
            // The next call makes a window, and records it.
            ip->about();
            settle();
        }
        ASSERT_EQ(orvane::dialogs().size(), before + 1) << "allocation " << n;
        GtkWidget *window = orvane::dialogs().back()->window;
        ASSERT_NE(window, nullptr) << "allocation " << n;
        gtk_widget_destroy(window);
        settle();
        if (!a.failed)
            break;
    }
    EXPECT_GT(failures, 0);
}
