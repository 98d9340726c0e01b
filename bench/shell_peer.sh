#!/bin/sh
# The download benchmark's peer: the same work as vellor_update's manual route
# done by a shell with the plain tools, checking nothing.
#   shell_peer.sh PORT REQUEST_FILE     in the directory to work in, fw_update on the PATH
port=$1
request=$2
fw_update -ver > fw_version
nc -N 127.0.0.1 "$port" < "$request" > vellor_n.hex
fw_update -ix vellor_n.hex
rm -f fw_version vellor_n.hex
