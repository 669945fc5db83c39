// SPDX-License-Identifier: MIT
// The real dialog in a real toolkit session, with a pty standing in for the module.
#include "dialog_fixture.h"
#include "tolvo_serial_sampleApp.h"
#include "tolvo_serial_sampleDlg.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/checkbox.h>
#include <wx/settings.h>
#include <wx/spinctrl.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

namespace {

using namespace dialog_test;

// Drives the dialog through its own controls and checks three things after each action: what the
// window shows, which bytes reach the pty, and whether a port is held. The DialogTest cases each
// start from a new, unconnected dialog; most connect first, then click a button and read the frame
// at the pty's far end. Two layout tests share ControlTable, whose rows stand in creation order.
// The last test starts the application object itself, without the fixture, so it closes the window
// it opened.
std::string Css(const wxColour& colour) { return colour.GetAsString(wxC2S_CSS_SYNTAX).ToStdString(); }

TEST_F(DialogTest, InitialState) {
    EXPECT_EQ(wxT("tolvo_serial_sample"), dlg->GetTitle());
    EXPECT_EQ(1, dlg->GetId());
    EXPECT_EQ(wxT("dialog"), dlg->GetName());
    // The layout's sizes are for 96 dpi; at 144 dpi AtScale makes this 480 by 501.
    EXPECT_EQ(wxSize(AtScale(320), AtScale(334)), dlg->GetSize());
    const long style = dlg->GetWindowStyleFlag();
    EXPECT_TRUE(style & wxCLOSE_BOX);
    EXPECT_TRUE(style & wxCAPTION);
    // The mask holds three styles, so a single one of them set is enough to fail this.
    EXPECT_FALSE(style & (wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX));

    EXPECT_FALSE(Get<wxCheckBox>(ID_CBI)->GetValue());
    for (int id : kCheckBoxes) EXPECT_FALSE(Get<wxCheckBox>(id)->GetValue()) << id;
    EXPECT_EQ(wxT(""), ReadText());
    EXPECT_EQ(wxT("_"), Status());
    EXPECT_EQ(1, Get<wxSpinCtrl>(ID_SPNCOMPORT)->GetValue());
    EXPECT_EQ(0, Get<wxSpinCtrl>(ID_SPNOUTBIT)->GetValue());
    // The status line in a tooltip's colours, as GTK draws it.
    auto* status = static_cast<GtkWidget*>(Get<wxStaticText>(ID_LBLCOMSTAT)->GetHandle());
    GtkStyleContext* context = gtk_widget_get_style_context(status);
    GdkRGBA* background = nullptr;
    // This getter hands back an allocated copy, freed below with gdk_rgba_free, while the text
    // colour is written into our own struct. Both are compared as CSS strings, so a failure prints
    // readable colours.
    gtk_style_context_get(context, GTK_STATE_FLAG_NORMAL, "background-color", &background, nullptr);
    GdkRGBA text;
    gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &text);
    EXPECT_EQ(Css(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK)), Css(wxColour(*background)));
    EXPECT_EQ(Css(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT)), Css(wxColour(text)));
    gdk_rgba_free(background);
    // -1 is the dialog's mark for no open port; an open one is the COM number less one.
    EXPECT_EQ(-1, PortNum);
    EXPECT_TRUE(NoPortOpen());
}

TEST_F(DialogTest, WindowIsCentredOnTheDisplay) {
    const wxRect area = wxGetClientDisplayRect();
    const wxRect r = dlg->GetRect();
    // Decorations may shift it by a few pixels; the top-left 8, 8 of SetSize must not remain.
    EXPECT_NEAR(area.x + (area.width - r.width) / 2, r.x, 30);
    // The tolerance is 30 pixels either way: a window 334 high in an area 1080 high should start
    // at 373, and 343 to 403 passes.
    EXPECT_NEAR(area.y + (area.height - r.height) / 2, r.y, 30);
}

// One expected child of the dialog, with its place and size in 96 dpi pixels. A null label is not
// compared at all, whereas an empty one demands that the control's label be empty.
struct ControlRow {
    int id;
    wxClassInfo* cls;
    const char* label;
    int x, y, w, h;  // w or h of -1: the toolkit's own
    const char* name;
};

// The order of the rows is part of the expectation, since they are compared with the dialog's
// children one by one. A control added to the dialog needs its row at the same position here, or
// each later row is held against the wrong window.
const std::vector<ControlRow>& ControlTable() {
    static const std::vector<ControlRow> rows = {
        {ID_CBI, wxCLASSINFO(wxCheckBox), "Eingang", 116, 193, 64, 17, "cbI"},
        {ID_EDREAD, wxCLASSINFO(wxTextCtrl), "", 17, 262, 171, 21, "edRead"},
        {ID_BTNINBYTE, wxCLASSINFO(wxButton), "Lesen", 193, 261, 75, 25, "btnInByte"},
        {ID_LNLOWER, wxCLASSINFO(wxStaticLine), nullptr, 17, 242, 276, -1, "staticText"},
        {ID_BTNOUTBYTE, wxCLASSINFO(wxButton), "Senden", 192, 189, 75, 25, "btnOutByte"},
        {ID_CBB0, wxCLASSINFO(wxCheckBox), "0", 72, 217, 33, 17, "cbB0"},
        {ID_CBB1, wxCLASSINFO(wxCheckBox), "1", 72, 200, 37, 17, "cbB1"},
        {ID_CBB2, wxCLASSINFO(wxCheckBox), "2", 72, 184, 39, 17, "cbB2"},
        {ID_LNUPPER, wxCLASSINFO(wxStaticLine), nullptr, 22, 151, 269, -1, "staticText"},
        {ID_WXSTATICTEXT1, wxCLASSINFO(wxStaticText), "Ausgangs-Bit", 30, 123, -1, -1, "WxStaticText1"},
        {ID_CBB3, wxCLASSINFO(wxCheckBox), "3", 72, 168, 39, 17, "cbB3"},
        {ID_CBB4, wxCLASSINFO(wxCheckBox), "4", 24, 217, 30, 17, "cbB4"},
        {ID_CBB5, wxCLASSINFO(wxCheckBox), "5", 24, 200, 30, 17, "cbB5"},
        {ID_CBB6, wxCLASSINFO(wxCheckBox), "6", 24, 184, 30, 17, "cbB6"},
        {ID_CBB7, wxCLASSINFO(wxCheckBox), "7", 24, 168, 30, 17, "cbB7"},
        {ID_LBLCOMSTAT, wxCLASSINFO(wxStaticText), "_", 9, 74, 291, 17, "lblComStat"},
        {ID_BTNCONN, wxCLASSINFO(wxButton), "Verbinden", 184, 33, 75, 25, "btnConn"},
        {ID_WXSTATICTEXT2, wxCLASSINFO(wxStaticText), "COM", 55, 35, -1, -1, "WxStaticText2"},
        {ID_SPNCOMPORT, wxCLASSINFO(wxSpinCtrl), nullptr, 103, 32, 64, 22, "wxSpinCtrl"},
        {ID_SPNOUTBIT, wxCLASSINFO(wxSpinCtrl), nullptr, 112, 121, 47, 22, "wxSpinCtrl"},
        {ID_BTNOUTBIT, wxCLASSINFO(wxButton), "Senden", 195, 119, 74, 25, "btnOutbit"},
    };
    return rows;
}

TEST_F(DialogTest, ControlTableIdsPlacesAndCreationOrder) {
    const wxWindowList& children = dlg->GetChildren();
    // Has to stop the test on a mismatch: the loop steps through the children once per row and
    // would run past the end of a shorter list.
    ASSERT_EQ(ControlTable().size(), children.size());
    auto child = children.begin();
    for (const ControlRow& row : ControlTable()) {
        wxWindow* w = *child++;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.id, w->GetId());  // creation order, which is also the Tab order
        EXPECT_TRUE(w->IsKindOf(row.cls)) << w->GetClassInfo()->GetClassName();
        EXPECT_EQ(wxString(row.name), w->GetName());
        EXPECT_EQ(wxPoint(AtScale(row.x), AtScale(row.y)), w->GetPosition());
        if (row.w > 0) {
            EXPECT_EQ(AtScale(row.w), w->GetSize().x);
        }
        if (row.h > 0) {
            EXPECT_EQ(AtScale(row.h), w->GetSize().y);
        }
        if (row.label) {
            EXPECT_EQ(wxString(row.label), w->GetLabel());
        }
    }
    // Compared with the whole mask, because a plain test for non-zero would pass with only one of
    // the two flags set.
    EXPECT_EQ(wxALIGN_CENTRE | wxST_NO_AUTORESIZE,
              Get<wxStaticText>(ID_LBLCOMSTAT)->GetWindowStyleFlag() & (wxALIGN_CENTRE | wxST_NO_AUTORESIZE));
    EXPECT_TRUE(Get<wxStaticText>(ID_WXSTATICTEXT2)->GetWindowStyleFlag() & wxALIGN_RIGHT);
    EXPECT_FALSE(Get<wxTextCtrl>(ID_EDREAD)->IsMultiLine());
    EXPECT_TRUE(Get<wxTextCtrl>(ID_EDREAD)->IsEditable());
}

// Each control must be whole at its place: what the toolkit needs fits the
// size it was given, and no control draws over a neighbour.
TEST_F(DialogTest, EveryControlFitsItsPlaceWithoutOverlap) {
    // Collects what each control really draws, for the pairwise check further down.
    std::vector<std::pair<const char*, wxRect>> rects;
    for (const ControlRow& row : ControlTable()) {
        wxWindow* w = dlg->FindWindow(row.id);
        ASSERT_NE(nullptr, w);
        auto* widget = static_cast<GtkWidget*>(w->GetHandle());
        int minW = 0, minH = 0, natural = 0;
        // Only the minimum matters; the natural size is asked for because the call returns both,
        // and is not used.
        gtk_widget_get_preferred_width(widget, &minW, &natural);
        gtk_widget_get_preferred_height(widget, &minH, &natural);
        EXPECT_LE(minW, w->GetSize().x) << row.name;
        EXPECT_LE(minH, w->GetSize().y) << row.name;
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        // The toolkit must have given the widget the same size that wxWidgets reports, or the
        // rectangles below would describe something else than the screen.
        EXPECT_EQ(w->GetSize(), wxSize(a.width, a.height)) << row.name;
        // What is drawn: the toolkit's minimum, centred in the control's box.
        // (The boxes of the bit check boxes overlap by a pixel by design.)
        wxRect drawn = w->GetRect();
        // Takes half of the spare room off each side: a box 64 wide that needs 50 loses 7 on the
        // left and 7 on the right. Without this the bit boxes would fail, as "2" covers rows 184
        // to 200 and "1" begins at row 200.
        drawn.Deflate((drawn.width - minW) / 2, (drawn.height - minH) / 2);
        rects.emplace_back(row.name, drawn);
    }
    // Starting j behind i meets each pair once, 210 pairs for the 21 controls, and keeps a control
    // from being compared with itself.
    for (size_t i = 0; i < rects.size(); ++i)
        for (size_t j = i + 1; j < rects.size(); ++j)
            EXPECT_FALSE(rects[i].second.Intersects(rects[j].second)) << rects[i].first << " / " << rects[j].first;
    // The client area holds every control.
    const wxRect client(wxPoint(0, 0), dlg->GetClientSize());
    // Both rectangles are relative to the dialog's client area, so they can be compared without
    // converting.
    for (const auto& r : rects) EXPECT_TRUE(client.Contains(r.second)) << r.first;
}

// What a screen reader says for the controls without text of their own: the
// caption beside each spin control, linked both ways, and what the field shows.
TEST_F(DialogTest, SpinControlsAndReadFieldHaveAccessibleNames) {
    const struct {
        int id;
        const char* name;  // UTF-8, as ATK carries it
        int caption;       // 0: none
    } rows[] = {
        {ID_SPNCOMPORT, "COM", ID_WXSTATICTEXT2},
        {ID_SPNOUTBIT, "Ausgangs-Bit", ID_WXSTATICTEXT1},
        {ID_EDREAD, "Eing\xC3\xA4nge", 0},
    };
    // The accessible object belongs to its widget, so the caller does not release it. The relation
    // sets fetched below come with a reference of their own and are given back.
    auto accessible = [this](int id) {
        return gtk_widget_get_accessible(static_cast<GtkWidget*>(dlg->FindWindow(id)->GetHandle()));
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AtkObject* control = accessible(row.id);
        ASSERT_NE(nullptr, atk_object_get_name(control));
        EXPECT_STREQ(row.name, atk_object_get_name(control));
        // The read field has no caption beside it, so only its name is checked.
        if (!row.caption) continue;
        AtkObject* caption = accessible(row.caption);
        AtkRelationSet* labelled = atk_object_ref_relation_set(control);
        AtkRelationSet* labels = atk_object_ref_relation_set(caption);
        EXPECT_TRUE(atk_relation_set_contains_target(labelled, ATK_RELATION_LABELLED_BY, caption));
        // The link is stored on both ends, and either could be absent without the other, hence a
        // check for each direction.
        EXPECT_TRUE(atk_relation_set_contains_target(labels, ATK_RELATION_LABEL_FOR, control));
        g_object_unref(labelled);
        g_object_unref(labels);
    }
}

// Values outside the range must stop at its ends and not wrap round: for the port 133 becomes 128
// and -4 becomes 1, for the bit 12 becomes 7 and -5 becomes 0.
TEST_F(DialogTest, SpinControlsStayInTheirRanges) {
    struct {
        int id, min, max;
    } spins[] = {{ID_SPNCOMPORT, 1, 128}, {ID_SPNOUTBIT, 0, 7}};
    for (const auto& s : spins) {
        wxSpinCtrl* spin = Get<wxSpinCtrl>(s.id);
        EXPECT_EQ(s.min, spin->GetMin());
        EXPECT_EQ(s.max, spin->GetMax());
        EXPECT_FALSE(spin->GetWindowStyleFlag() & wxSP_WRAP);
        spin->SetValue(s.max + 5);
        EXPECT_EQ(s.max, spin->GetValue());
        spin->SetValue(s.min - 5);
        EXPECT_EQ(s.min, spin->GetValue());
    }
}

TEST_F(DialogTest, ConnectOkOpensThePortAt9600_8N1) {
    Connect(kCom);
    EXPECT_EQ(kOk, Status());
    // COM numbers start at 1 and port indexes at 0, so COM 100 is index 99.
    EXPECT_EQ(kCom - 1, PortNum);
    EXPECT_TRUE(Held(kCom));
    termios t;
    // Line settings belong to the terminal device and not to one descriptor, so what the dialog
    // set through its own open shows on the test's descriptor too.
    ASSERT_EQ(0, tcgetattr(pty.slave(), &t));
    EXPECT_EQ(B9600, cfgetospeed(&t));
    // CSTOPB clear means one stop bit; ICANON clear means bytes are handed on as they come,
    // without waiting for the end of a line.
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_lflag & ICANON);
    Settle();
    EXPECT_EQ(wxSize(291, 17), Get<wxStaticText>(ID_LBLCOMSTAT)->GetSize());  // keeps its size
}

TEST_F(DialogTest, ConnectFailedReportsItInLatin1) {
    Connect(kMissingCom);
    EXPECT_EQ(kCannotOpen, Status());
    // The literal is split after \xF6 because a hex escape takes in every hex digit that follows,
    // and the two letters f would become part of it.
    EXPECT_EQ(std::string("Kann Port nicht \xF6" "ffnen"), std::string(Status().mb_str(wxConvISO8859_1)));
    EXPECT_EQ(-1, PortNum);
    EXPECT_TRUE(NoPortOpen());
}

// An open port is held exclusively, so a second open beside the first would be refused. The status
// can only read ok again if the dialog does not trip over its own hold.
TEST_F(DialogTest, ConnectTwiceToTheSamePortReopensIt) {
    Connect(kCom);
    Connect(kCom);
    EXPECT_EQ(kOk, Status());
    EXPECT_EQ(kCom - 1, PortNum);
    // Still one working connection: a frame arrives once.
    Click(dlg, ID_BTNOUTBIT);
    EXPECT_EQ("I@A\r", pty.Receive(4));
}

TEST_F(DialogTest, ConnectedThenAMissingPortLeavesNothingOpen) {
    Connect(kCom);
    // Makes sure the port was held to begin with; otherwise finding it free at the end would prove
    // nothing.
    ASSERT_TRUE(Held(kCom));
    Connect(kMissingCom);
    EXPECT_EQ(kCannotOpen, Status());
    EXPECT_EQ(-1, PortNum);
    EXPECT_FALSE(Held(kCom));  // the old port was released
    EXPECT_TRUE(NoPortOpen());
}

TEST_F(DialogTest, ConnectToAnotherPortMovesTheConnection) {
    PtyPair other;
    // TearDown takes this override back, as COM 101 is in its list.
    serial::tty::OverrideDevicePath(kOtherCom, other.slavePath().c_str());
    Connect(kCom);
    Get<wxSpinCtrl>(ID_SPNCOMPORT)->SetValue(kOtherCom);
    Click(dlg, ID_BTNOUTBIT);  // a changed spin value alone does not move it
    EXPECT_EQ("I@A\r", pty.Receive(4));
    // Clicked directly, since the spin control already holds the new number and Connect would set
    // it again.
    Click(dlg, ID_BTNCONN);
    EXPECT_EQ(kOtherCom - 1, PortNum);
    EXPECT_FALSE(Held(kCom));
    Click(dlg, ID_BTNOUTBIT);
    EXPECT_EQ("I@A\r", other.Receive(4));
    // Waits 50 ms for a stray copy: the frame sent after the move must not reach the first pty as
    // well.
    EXPECT_EQ("", pty.Receive(SIZE_MAX, 50));
}

TEST_F(DialogTest, ConnectToCom128UsesIndex127) {
    serial::tty::OverrideDevicePath(128, pty.slavePath().c_str());
    Connect(128);
    // TearDown resets only COM 100, 101 and 42, so this test removes its own override, and does so
    // before the checks.
    serial::tty::OverrideDevicePath(128, nullptr);
    EXPECT_EQ(kOk, Status());
    EXPECT_EQ(127, PortNum);
}

TEST_F(DialogTest, SendByteWritesTheOutputFrame) {
    struct {
        bool letterI;
        unsigned bits;
        const char* frame;
    } cases[] = {
        {false, 0x00, "O@@\r"}, {true, 0x81, "IHA\r"}, {true, 0xFF, "IOO\r"},
        {false, 0xA5, "OJE\r"}, {true, 0x5A, "IEJ\r"}, {false, 0x10, "OA@\r"},
    };
    Connect(kCom);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        SetChecks(c.letterI, c.bits);
        Click(dlg, ID_BTNOUTBYTE);
        EXPECT_EQ(c.frame, pty.Receive(4));
    }
    EXPECT_EQ(wxT(""), ReadText());  // nothing is shown
}

// The frame holds just the chosen bit and begins with I: bit 5 is 0x20, so '@' + 2 = B and then
// '@'. The check boxes change with each round to show that neither the letter box nor the bit
// boxes leak into it.
TEST_F(DialogTest, SendBitWritesTheSingleBitFrameWhateverTheCheckBoxes) {
    const char* frames[8] = {"I@A\r", "I@B\r", "I@D\r", "I@H\r", "IA@\r", "IB@\r", "ID@\r", "IH@\r"};
    Connect(kCom);
    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        SetChecks(n % 2 == 0, 0xFFu >> n);
        Get<wxSpinCtrl>(ID_SPNOUTBIT)->SetValue(n);
        Click(dlg, ID_BTNOUTBIT);
        EXPECT_EQ(frames[n], pty.Receive(4));
    }
}

// Replies with a zero byte are built with an explicit length, as a plain literal would end at the
// zero. Bytes above 0x7F map to the character of the same number, so 0xF6 is shown as U+00F6.
TEST_F(DialogTest, ReadShowsTheReply) {
    struct {
        const char* name;
        std::string reply;
        wxString shown;
    } cases[] = {
        {"digits and CR", "12\r", wxT("12\r")},
        {"8-bit bytes as Latin-1", "\xF6\xFF", wxT("\u00F6\u00FF")},
        {"cut at the first zero byte", std::string("A\0B", 3), wxT("A")},
        {"first byte zero: empty, not no-data", std::string("\0AB", 3), wxT("")},
    };
    Connect(kCom);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old text has to go even where the expected result is empty; without it an untouched
        // field would pass that case.
        Get<wxTextCtrl>(ID_EDREAD)->SetValue(wxT("old text"));
        EXPECT_EQ(c.shown, ReadWithReply(c.reply));
    }
}

TEST_F(DialogTest, ReadWithoutReplyShowsNoData) {
    Connect(kCom);
    Get<wxTextCtrl>(ID_EDREAD)->SetValue(wxT("old text"));
    // No Responder here: on a tty the click returns only when the read has given up, and the
    // request is still waiting at the far end to be read afterwards.
    Click(dlg, ID_BTNINBYTE);
    EXPECT_EQ("I\r", pty.Receive(2));
    EXPECT_EQ(kNoData, ReadText());
}

TEST_F(DialogTest, ReadShowsAtMost1023BytesInArrivalOrder) {
    std::string reply;
    // The pattern runs from '!' to 'z' and repeats every 90 bytes, so a lost or swapped byte
    // shows, and it holds no zero that would cut the text short. Byte 1023, the last one shown, is
    // 'A'; 477 more are left over.
    for (int i = 0; i < 1500; ++i) reply += static_cast<char>('!' + i % 90);
    Connect(kCom);
    const wxString shown = ReadWithReply(reply);
    EXPECT_EQ(wxString::From8BitData(reply.data(), 1023), shown);
    // The rest stays queued until the next drain drops it.
    EXPECT_EQ(wxT("next"), ReadWithReply("next"));
}

// Each case is tried twice, with an answer and without one, because leftovers could be put in
// front of a reply or be taken for one.
TEST_F(DialogTest, BytesQueuedBeforeTheClickAreNeverShown) {
    struct {
        const char* name;
        std::string stale;
    } cases[] = {
        {"a few bytes", "STALE\r"},
        {"more than one read takes", std::string(5000, 'S')},
        {"more than the line discipline holds", std::string(20000, 'S')},
    };
    Connect(kCom);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pty.Send(c.stale);
        // Clicking before the old bytes have arrived would test nothing. The wait asks for 4000 at
        // most, since the line discipline does not hold the larger amounts and the full count
        // might not be reached.
        WaitQueued(static_cast<int>(std::min<size_t>(c.stale.size(), 4000)));
        EXPECT_EQ(wxT("FRESH"), ReadWithReply("FRESH"));
        pty.Send(c.stale);
        WaitQueued(static_cast<int>(std::min<size_t>(c.stale.size(), 4000)));
        Click(dlg, ID_BTNINBYTE);  // and with no reply: nothing of it either
        EXPECT_EQ(kNoData, ReadText());
        // Removes the unanswered request. Left in place, it would set off the next round's
        // Responder before the click, and the reply would be dropped as old data.
        pty.Receive(SIZE_MAX, 20);
    }
}

TEST_F(DialogTest, WithoutAPortEveryButtonDoesNothing) {
    // The order matters, as both rounds use the same dialog: the untouched state has to be tried
    // before the failed connect.
    for (bool afterFailedConnect : {false, true}) {
        SCOPED_TRACE(afterFailedConnect ? "after a failed connect" : "before any connect");
        if (afterFailedConnect) Connect(kMissingCom);
        Get<wxTextCtrl>(ID_EDREAD)->SetValue(wxT("typed"));
        SetChecks(true, 0xFF);
        // Taken after the connect attempt, so it is "_" in the first round and the failure message
        // in the second; the clicks must leave either as it is.
        const wxString status = Status();
        for (int id : {ID_BTNOUTBYTE, ID_BTNOUTBIT, ID_BTNINBYTE}) Click(dlg, id);
        EXPECT_EQ(wxT("typed"), ReadText());
        EXPECT_EQ(status, Status());
        EXPECT_EQ(-1, PortNum);
        EXPECT_EQ("", pty.Receive(SIZE_MAX, 50));
    }
}

// Only the buttons may send. Everything a frame is made from is changed here while a port is open,
// and the line has to stay silent.
TEST_F(DialogTest, TickingAndTypingSendNothing) {
    Connect(kCom);
    SetChecks(true, 0x3C);
    Get<wxSpinCtrl>(ID_SPNOUTBIT)->SetValue(6);
    Get<wxTextCtrl>(ID_EDREAD)->SetValue(wxT("abc"));
    Settle();
    EXPECT_EQ("", pty.Receive(SIZE_MAX, 50));
    EXPECT_EQ(kOk, Status());
}

TEST_F(DialogTest, CloseReleasesThePortAndDestroysTheDialog) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "never connected");
        // The first round uses the dialog from SetUp; the second finds the pointer cleared and
        // makes its own.
        if (!dlg) {
            dlg = new tolvo_serial_sampleDlg(nullptr);
            dlg->Show(true);
            Settle();
        }
        if (connected) Connect(kCom);
        dlg->Close();  // the close event, as from the close box
        Settle();
        EXPECT_FALSE(IsTopLevel(dlg));
        EXPECT_FALSE(Held(kCom));
        EXPECT_TRUE(NoPortOpen());
        // The window is destroyed by now. Clearing the pointer makes the next round build a new
        // one and keeps TearDown from working with the old address.
        dlg = nullptr;
    }
}

TEST_F(DialogTest, TabMovesInTheOrderOfCreation) {
    // These are ControlTable's rows without the two lines and the three static texts, which take
    // no focus: 16 stops and thus 15 steps.
    const int order[] = {ID_CBI,  ID_EDREAD, ID_BTNINBYTE, ID_BTNOUTBYTE, ID_CBB0,      ID_CBB1,      ID_CBB2,
                         ID_CBB3, ID_CBB4,   ID_CBB5,      ID_CBB6,       ID_CBB7,      ID_BTNCONN,   ID_SPNCOMPORT,
                         ID_SPNOUTBIT, ID_BTNOUTBIT};
    dlg->Raise();
    // The starting point is set by hand, so the loop begins its checks at the second entry.
    dlg->FindWindow(ID_CBI)->SetFocus();
    Settle();
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) {
        wxWindow* from = wxWindow::FindFocus();
        ASSERT_NE(nullptr, from) << "nothing has the focus";
        from->Navigate(wxNavigationKeyEvent::IsForward);
        Settle();
        wxWindow* to = wxWindow::FindFocus();
        // The spin control's focus sits in its inner entry.
        while (to && to->GetParent() != dlg) to = to->GetParent();
        // Null when nothing has the focus, or when the focused window does not lie inside the
        // dialog and the climb ran out of parents.
        ASSERT_NE(nullptr, to);
        EXPECT_EQ(order[i], to->GetId()) << "after " << order[i - 1];
    }
}

TEST(Application, OnInitShowsTheDialogAsTopWindow) {
    auto& app = wxGetApp();
    ASSERT_TRUE(app.OnInit());
    Settle();
    // The cast gives null if the top window is of another class, so this also checks which window
    // the application made.
    auto* top = dynamic_cast<tolvo_serial_sampleDlg*>(app.GetTopWindow());
    ASSERT_NE(nullptr, top);
    EXPECT_TRUE(top->IsShown());
    EXPECT_EQ(wxT("tolvo_serial_sample"), top->GetTitle());
    EXPECT_EQ(-1, PortNum);  // start-up opens no port
    top->Close();
    Settle();
    // The pointer is only looked up among the open windows here, as the dialog it named has been
    // destroyed.
    EXPECT_FALSE(IsTopLevel(top));
    EXPECT_EQ(0, app.OnExit());
}

}  // namespace
