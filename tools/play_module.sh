#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Plays the I/O module: shows each frame the dialog sends and answers the
# input request (I CR) with the input state "05" CR.
while IFS= read -r -d $'\r' frame; do
  echo "frame: $frame" >&2
  [ "$frame" = I ] && printf '05\r'
done
