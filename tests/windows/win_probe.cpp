// SPDX-License-Identifier: MIT
// Drives and inspects the dialog from outside, as Windows sees it: its native
// child windows, their rectangles and texts. A console program run under
// Wine beside the dialog by wine_test.sh.
//
//   win_probe wait             wait for the one dialog window, print its size
//   win_probe layout           check all 21 controls against the layout table
//   win_probe click ID         press the button ID (BM_CLICK)
//   win_probe check ID         tick the check box ID
//   win_probe spin ID VALUE    type VALUE into the spin control ID
//   win_probe text ID          print the text of control ID, C-escaped, in UTF-8
//   win_probe close            ask the dialog to close (WM_CLOSE)
// Exit status 0 on success, 1 on a failed check, 2 on a usage error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const wchar_t kTitle[] = L"tolvo_serial_sample";

struct Row {
    int id;
    const wchar_t* cls;  // native class: Button, Edit, Static, or the spin pair
    const wchar_t* text;
    int x, y, w, h;  // -1: the toolkit's own
};

// The 21 controls: the fixed table of the dialog.
const Row kTable[] = {
    {1031, L"Button", L"Eingang", 116, 193, 64, 17},
    {1029, L"Edit", L"", 17, 262, 171, 21},
    {1028, L"Button", L"Lesen", 193, 261, 75, 25},
    {1027, L"Static", nullptr, 17, 242, 276, -1},
    {1024, L"Button", L"Senden", 192, 189, 75, 25},
    {1023, L"Button", L"0", 72, 217, 33, 17},
    {1022, L"Button", L"1", 72, 200, 37, 17},
    {1021, L"Button", L"2", 72, 184, 39, 17},
    {1020, L"Static", nullptr, 22, 151, 269, -1},
    {1018, L"Static", L"Ausgangs-Bit", 30, 123, -1, -1},
    {1014, L"Button", L"3", 72, 168, 39, 17},
    {1013, L"Button", L"4", 24, 217, 30, 17},
    {1012, L"Button", L"5", 24, 200, 30, 17},
    {1011, L"Button", L"6", 24, 184, 30, 17},
    {1009, L"Button", L"7", 24, 168, 30, 17},
    {1008, L"Static", L"_", 9, 74, 291, 17},
    {1007, L"Button", L"Verbinden", 184, 33, 75, 25},
    {1006, L"Static", L"COM", 55, 35, -1, -1},
    {1005, UPDOWN_CLASSW, nullptr, 103, 32, 64, 22},
    {1004, UPDOWN_CLASSW, nullptr, 112, 121, 47, 22},
    {1003, L"Button", L"Senden", 195, 119, 74, 25},
};

HWND FindDialog() { return FindWindowW(nullptr, kTitle); }

// The probe sees physical pixels, as the per-monitor aware dialog does; the
// calls are looked up, as older systems lack them.
void BeDpiAware() {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    HMODULE user = GetModuleHandleW(L"user32.dll");
    auto set = reinterpret_cast<SetContext>(reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDpiAwarenessContext")));
    if (!set || !set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))))  // PER_MONITOR_AWARE_V2
        SetProcessDPIAware();
}

// The dialog's DPI: its layout is the table's pixels times DPI / 96.
int DpiOf(HWND h) {
    using GetDpi = UINT(WINAPI*)(HWND);
    auto get = reinterpret_cast<GetDpi>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (get) return static_cast<int>(get(h));
    HDC dc = GetDC(h);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(h, dc);
    return dpi;
}

HWND DialogOrDie() {
    HWND dlg = FindDialog();
    if (!dlg) {
        std::printf("FAIL: no window titled tolvo_serial_sample\n");
        std::exit(1);
    }
    return dlg;
}

struct Found {
    int id;
    HWND hwnd;
};

std::vector<Found> Children(HWND dlg) {
    std::vector<Found> out;
    EnumChildWindows(
        dlg,
        [](HWND h, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<Found>*>(p)->push_back({GetDlgCtrlID(h), h});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

HWND Control(HWND dlg, int id) {
    for (const Found& f : Children(dlg))
        if (f.id == id) return f.hwnd;
    return nullptr;
}

HWND ControlOrDie(HWND dlg, int id) {
    HWND h = Control(dlg, id);
    if (!h) {
        std::printf("FAIL: no control with id %d\n", id);
        std::exit(1);
    }
    return h;
}

std::wstring ClassOf(HWND h) {
    wchar_t name[64] = {};
    GetClassNameW(h, name, 64);
    return name;
}

std::wstring TextOf(HWND h) {
    const LRESULT n = SendMessageW(h, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    SendMessageW(h, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]));
    text.resize(wcslen(text.c_str()));
    return text;
}

// The window's rectangle in the dialog's client coordinates.
RECT RectIn(HWND dlg, HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    MapWindowPoints(HWND_DESKTOP, dlg, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::string Escaped(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

// Width of the text in the font the toolkit gives controls: the system's
// message font. (A font handle of the dialog's process means nothing here.)
HFONT MessageFont() {
    static HFONT font = [] {
        NONCLIENTMETRICSW metrics = {};
        metrics.cbSize = sizeof metrics;
        SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
        return CreateFontIndirectW(&metrics.lfMessageFont);
    }();
    return font;
}

int TextWidth(HWND h, const std::wstring& text) {
    HDC dc = GetDC(h);
    HGDIOBJ old = SelectObject(dc, MessageFont());
    SIZE size = {0, 0};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(h, dc);
    return size.cx;
}

int TextHeight(HWND h) {
    HDC dc = GetDC(h);
    HGDIOBJ old = SelectObject(dc, MessageFont());
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(h, dc);
    return tm.tmHeight;
}

int Layout() {
    HWND dlg = DialogOrDie();
    const int dpi = DpiOf(dlg);
    auto at = [dpi](int px) { return px < 0 ? px : MulDiv(px, dpi, 96); };
    std::printf("dialog at %d DPI\n", dpi);
    int failures = 0;
    auto fail = [&](const Row& row, const char* what, long got, long want) {
        std::printf("FAIL: control %d: %s is %ld, want %ld\n", row.id, what, got, want);
        ++failures;
    };
    std::vector<RECT> rects;
    std::vector<bool> checkBoxes;
    for (const Row& row : kTable) {
        HWND h = Control(dlg, row.id);
        if (!h) {
            std::printf("FAIL: control %d missing\n", row.id);
            ++failures;
            continue;
        }
        const std::wstring cls = ClassOf(h);
        if (_wcsicmp(cls.c_str(), row.cls) != 0) {
            std::printf("FAIL: control %d is a %s, want %s\n", row.id, Utf8(cls).c_str(), Utf8(row.cls).c_str());
            ++failures;
            continue;
        }
        RECT r = RectIn(dlg, h);
        bool spin = cls == UPDOWN_CLASSW;
        if (spin) {
            // A spin control is an edit and an up-down window: the pair fills the place.
            HWND edit = reinterpret_cast<HWND>(SendMessageW(h, UDM_GETBUDDY, 0, 0));
            if (!edit || _wcsicmp(ClassOf(edit).c_str(), L"Edit") != 0) {
                std::printf("FAIL: spin control %d has no edit\n", row.id);
                ++failures;
                continue;
            }
            RECT e = RectIn(dlg, edit), both;
            UnionRect(&both, &r, &e);
            if (e.left != at(row.x)) fail(row, "edit x", e.left, at(row.x));
            r = both;
        }
        if (row.text && TextOf(h) != row.text) {
            std::printf("FAIL: control %d text '%s', want '%s'\n", row.id, Utf8(TextOf(h)).c_str(),
                        Utf8(row.text).c_str());
            ++failures;
        }
        if (r.left != at(row.x)) fail(row, "x", r.left, at(row.x));
        if (r.top != at(row.y)) fail(row, "y", r.top, at(row.y));
        if (row.w >= 0 && r.right - r.left != at(row.w)) fail(row, "width", r.right - r.left, at(row.w));
        if (row.h >= 0 && r.bottom - r.top != at(row.h)) fail(row, "height", r.bottom - r.top, at(row.h));
        if (!IsWindowVisible(h)) {
            std::printf("FAIL: control %d is hidden\n", row.id);
            ++failures;
        }
        // Every label whole: its text fits the control, beside the box of a check box.
        if (row.text && *row.text && !spin && cls != L"Edit") {
            int room = r.right - r.left;
            const LONG style = GetWindowLongW(h, GWL_STYLE);
            const LONG kind = style & BS_TYPEMASK;
            if (cls == L"Button" && (kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX))
                room -= GetSystemMetrics(SM_CXMENUCHECK) + 3;
            else if (cls == L"Button")
                room -= at(6);  // the button's frame
            const int need = TextWidth(h, row.text);
            if (need > room) {
                std::printf("FAIL: control %d: text '%s' needs %d px, has %d\n", row.id, Utf8(row.text).c_str(),
                            need, room);
                ++failures;
            }
        }
        // A field shows a whole line of text: nothing (a scroll bar) takes its room.
        if (cls == L"Edit") {
            RECT c;
            GetClientRect(h, &c);
            if (c.bottom - c.top < TextHeight(h)) {
                std::printf("FAIL: control %d: the field's text area is %ld px high, a line needs %d\n", row.id,
                            c.bottom - c.top, TextHeight(h));
                ++failures;
            }
        }
        std::printf("%5d %-18s %4ld %4ld %4ld %4ld  '%s'\n", row.id, Utf8(cls).c_str(), r.left, r.top,
                    r.right - r.left, r.bottom - r.top, Escaped(Utf8(TextOf(h))).c_str());
        rects.push_back(r);
        const LONG kind = GetWindowLongW(h, GWL_STYLE) & BS_TYPEMASK;
        checkBoxes.push_back(cls == L"Button" && (kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX));
    }
    // No two controls overlap, but for the bit check boxes, whose rows
    // overlap by a pixel by design.
    RECT client;
    GetClientRect(dlg, &client);
    for (size_t i = 0; i < rects.size(); ++i) {
        RECT inside;
        if (!IntersectRect(&inside, &rects[i], &client) || !EqualRect(&inside, &rects[i])) {
            std::printf("FAIL: control #%zu reaches out of the client area\n", i + 1);
            ++failures;
        }
        for (size_t j = i + 1; j < rects.size(); ++j) {
            RECT both;
            const bool byDesign = checkBoxes[i] && checkBoxes[j];
            if (IntersectRect(&both, &rects[i], &rects[j]) && !(byDesign && both.bottom - both.top <= at(1))) {
                std::printf("FAIL: controls #%zu and #%zu overlap\n", i + 1, j + 1);
                ++failures;
            }
        }
    }
    int total = 0;
    for (const Found& f : Children(dlg))
        if (GetParent(f.hwnd) == dlg) ++total;
    // 19 single windows, and the edit plus the up-down of both spin controls.
    if (total != 23) {
        std::printf("FAIL: the dialog has %d native child windows, want 23\n", total);
        ++failures;
    }
    std::printf("%s\n", failures ? "layout FAILED" : "layout ok");
    return failures ? 1 : 0;
}

int Wait() {
    for (int i = 0; i < 1200; ++i) {
        HWND dlg = FindDialog();
        if (dlg && IsWindowVisible(dlg)) {
            RECT r, c;
            GetWindowRect(dlg, &r);
            GetClientRect(dlg, &c);
            std::printf("window %ldx%ld client %ldx%ld\n", r.right - r.left, r.bottom - r.top, c.right, c.bottom);
            return 0;
        }
        Sleep(100);
    }
    std::printf("FAIL: no window titled tolvo_serial_sample within 120 s\n");
    return 1;
}

int Usage() {
    std::fprintf(stderr, "usage: win_probe wait|layout|close|click ID|check ID|spin ID VALUE|text ID\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    BeDpiAware();
    const std::string cmd = argv[1];
    if (cmd == "wait") return Wait();
    if (cmd == "layout") return Layout();
    if (cmd == "close") {
        PostMessageW(DialogOrDie(), WM_CLOSE, 0, 0);
        return 0;
    }
    if (argc < 3) return Usage();
    const int id = std::atoi(argv[2]);
    HWND dlg = DialogOrDie();
    if (cmd == "click") {
        // Sent, not posted: returns once the handler behind the button has run.
        SendMessageW(ControlOrDie(dlg, id), BM_CLICK, 0, 0);
        return 0;
    }
    if (cmd == "check") {
        // Clicked as a user would: the toolkit keeps the state it was told of.
        HWND box = ControlOrDie(dlg, id);
        if (SendMessageW(box, BM_GETCHECK, 0, 0) != BST_CHECKED) SendMessageW(box, BM_CLICK, 0, 0);
        return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED ? 0 : 1;
    }
    if (cmd == "spin" && argc == 4) {
        HWND edit = reinterpret_cast<HWND>(SendMessageW(ControlOrDie(dlg, id), UDM_GETBUDDY, 0, 0));
        const int n = MultiByteToWideChar(CP_UTF8, 0, argv[3], -1, nullptr, 0);
        std::wstring text(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, argv[3], -1, &text[0], n);
        SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        return 0;
    }
    if (cmd == "text") {
        std::printf("%s\n", Escaped(Utf8(TextOf(ControlOrDie(dlg, id)))).c_str());
        return 0;
    }
    return Usage();
}
