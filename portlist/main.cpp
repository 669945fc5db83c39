// SPDX-License-Identifier: MIT
// tolvo_serial_ports: lists the COM numbers of the dialog that have a device
// here, what each is, and whether it is free, held, not permitted, or has no
// UART. It only looks: no device is opened.
#include "port_report.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "Usage: tolvo_serial_ports\n"
                     "Lists every COM number (1-128) of tolvo_serial_sample whose device exists:\n"
                     "its device node, what it is, and whether \"Verbinden\" can have it now.\n"
                     "It opens no device and changes nothing.\n";
        return 0;
    }
    if (argc > 1) {
        std::cerr << "tolvo_serial_ports: takes no arguments (see --help)\n";
        return 2;
    }
    portlist::PrintPorts(std::cout, portlist::ListPorts("/sys"));
    return 0;
}
