// SPDX-License-Identifier: MIT
// tolvo_serial_ports: lists the COM numbers of the dialog that have a device
// here, what each is, and whether it is free, held, not permitted, or has no
// UART; and the COM numbers the system keeps for USB adapters. It only
// looks: no device is opened. Root may make it forget a kept number.
#include "port_report.h"
#include "recorded.h"

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "Usage: tolvo_serial_ports\n"
                     "       tolvo_serial_ports --forget COM    (as root)\n"
                     "Lists every COM number (1-128) of tolvo_serial_sample whose device exists\n"
                     "or that is configured as a network port (not connected to, only named):\n"
                     "its device node (with the link /dev/serial0 or serial1 that leads to it),\n"
                     "what it is, and whether \"Verbinden\" can have it now;\n"
                     "then the COM numbers kept for USB adapters, each adapter and whether it is\n"
                     "plugged in. It opens no device and changes nothing.\n"
                     "--forget COM removes a kept number of an adapter that is not plugged in,\n"
                     "so that another adapter may get it.\n";
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--forget") == 0) {
        const std::string n = argv[2];
        if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) {
            std::cerr << "tolvo_serial_ports: --forget takes a COM number\n";
            return 2;
        }
        return portlist::Forget(std::stoi(n), std::cout, std::cerr);
    }
    if (argc > 1) {
        std::cerr << "tolvo_serial_ports: takes no arguments but --forget COM (see --help)\n";
        return 2;
    }
    portlist::PrintNetworkProblems(std::cerr);
    portlist::PrintPorts(std::cout, portlist::ListPorts("/sys"));
    portlist::PrintNumbering(std::cout);
    return 0;
}
