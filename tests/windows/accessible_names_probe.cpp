// SPDX-License-Identifier: MIT
// The names a screen reader gets for the controls without text of their own,
// asked for as it asks: the window's accessible object, then its name. In
// the dialog's own process, as Wine carries no accessible object across
// processes. Prints one line per control; exit status 0 when all are right.
#include "tolvo_serial_sampleDlg.h"

#include <wx/app.h>

#include <oleacc.h>

#include <cstdio>

namespace {

wxString AccessibleName(HWND h) {
    IAccessible* object = nullptr;
    if (FAILED(AccessibleObjectFromWindow(h, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                          reinterpret_cast<void**>(&object))))
        return wxT("(no accessible object)");
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    wxString got = wxT("(no name)");
    if (object->get_accName(self, &name) == S_OK && name) got = wxString(name, SysStringLen(name));
    SysFreeString(name);
    object->Release();
    return got;
}

class ProbeApp : public wxApp {
public:
    bool OnInit() override {
        auto* dialog = new tolvo_serial_sampleDlg(nullptr);
        dialog->Show(true);
        const struct {
            int id;
            const wchar_t* name;
        } rows[] = {{ID_SPNCOMPORT, L"COM"}, {ID_SPNOUTBIT, L"Ausgangs-Bit"}, {ID_EDREAD, L"Eing\u00E4nge"}};
        for (const auto& row : rows) {
            const wxString got = AccessibleName(static_cast<HWND>(dialog->FindWindow(row.id)->GetHandle()));
            const bool ok = got == row.name;
            failed_ = failed_ || !ok;
            std::printf("%s %d %s\n", ok ? "ok" : "FAIL", row.id, static_cast<const char*>(got.utf8_str()));
        }
        dialog->Destroy();
        return true;
    }
    int OnExit() override { return failed_ ? 1 : 0; }

private:
    bool failed_ = false;
};

}  // namespace

wxIMPLEMENT_APP_CONSOLE(ProbeApp);
