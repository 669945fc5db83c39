#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the hicolor PNGs from the SVG (librsvg2-bin), and from them the
# Windows icon (icoutils) with the sizes Explorer, the taskbar and the Start
# menu ask for; the 256px one stays PNG-compressed, as Windows reads it. The
# files are kept in the repository, so building the program needs neither tool.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" tolvo_serial_sample.svg -o "tolvo_serial_sample-$size.png"
done
icotool -c -o tolvo_serial_sample.ico tolvo_serial_sample-{16,24,32,48,64}.png -r tolvo_serial_sample-256.png
