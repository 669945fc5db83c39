// SPDX-License-Identifier: MIT
// Links the port table and the frames against the real Windows libraries, so
// the cross build proves every call resolves, not just that the sources compile.
#include "ComTools.h"
#include "Frames.h"

int main() {
    ComInit();
    int count = 0;
    int codes[4];
    ComDetectPorts(count, codes, 4);
    if (ComOpen(0, 9600, 0, 0, 1)) {
        const OutFrame f = MakeOutBitFrame(3);
        ComWrite(0, f.data(), static_cast<int>(f.size()));
        ComWrite(0, 'I');
        unsigned char buf[16];
        const int n = ComRead(0, buf, static_cast<int>(sizeof buf) - 1);
        if (n > 0) (void)ReplyText(buf, n);
        (void)ComRead(0);
        (void)ComGetReadCount(0);
        (void)ComGetWriteCount(0);
        ComClose(0);
    }
    ComExit();
    return count;
}
