// SPDX-License-Identifier: MIT
// Runs the dialog tests inside a real toolkit session (under Xvfb in CI).
// No assert, log message or GTK complaint may wait on a box or pass unseen:
// each one fails the running test instead.
#include "gui_support.h"
#include "tolvo_serial_sampleApp.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/log.h>

#include <string>
#include <vector>

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assert in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
        << msg.utf8_str().data();
}

class FailingLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        if (level <= wxLOG_Warning) ADD_FAILURE() << "wx log: " << msg.utf8_str().data();
    }
};

void FailOnGtkComplaint(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        ADD_FAILURE() << (domain ? domain : "") << ": " << message;
    else
        g_log_default_handler(domain, level, message, nullptr);
}

// GTK logs through the structured writer, GLib's older calls through the handler.
GLogWriterOutput FailOnGtkStructured(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
        std::string domain, message;
        for (gsize i = 0; i < n; ++i) {
            if (fields[i].length >= 0) continue;  // only text fields are read
            if (std::string(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
            if (std::string(fields[i].key) == "MESSAGE") message = static_cast<const char*>(fields[i].value);
        }
        ADD_FAILURE() << domain << ": " << message;
    }
    return g_log_writer_default(level, fields, n, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(FailOnAssert);
    g_log_set_default_handler(FailOnGtkComplaint, nullptr);
    g_log_set_writer_func(FailOnGtkStructured, nullptr, nullptr);

    wxApp::SetInstance(new tolvo_serial_sampleDlgApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "cannot start the toolkit (no display?)\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new FailingLog);
    int result;
    {
        wxGUIEventLoop loop;  // Yield and idle processing need an active loop
        wxEventLoopActivator active(&loop);
        result = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
