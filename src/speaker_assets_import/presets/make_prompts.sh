#!/usr/bin/env bash
# Makes the three voice prompts of the built-in boot sounds: espeak-ng says each
# preset's name (the Mandarin voice where it is Chinese), padded with silence to
# the preset's length, encoded as MPEG-1 Layer III at 44.1 kHz, joint stereo,
# 192 kbit/s with a short ID3v2 tag. Run once by hand; the files are committed
# and the build embeds them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
ESPEAK=/usr/bin/espeak-ng
FFMPEG=/usr/bin/ffmpeg
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_prompt() {  # <file> <voice> <seconds> <text>
  local out="$1" voice="$2" seconds="$3" text="$4"
  "$ESPEAK" -v "$voice" -w "$work/speech.wav" "$text"
  "$FFMPEG" -hide_banner -loglevel error -y -i "$work/speech.wav" \
    -af "aresample=44100,apad=whole_dur=${seconds},atrim=0:${seconds}" \
    -ac 2 -ar 44100 -c:a libmp3lame -b:a 192k -joint_stereo 1 \
    -map_metadata -1 -id3v2_version 3 -write_id3v1 0 -fflags +bitexact -flags:a +bitexact \
    "$out"
}

make_prompt tarnwick.mp3 en 1.724 "Tarnwick"
make_prompt tarnwick_ai_hardware.mp3 cmn 2.795 "来 Tarnwick 学 AI 硬件"
make_prompt bug_again.mp3 cmn 2.142 "又来写 bug 了"
