// The update server the client talks to unless told otherwise.
#pragma once

// Built-in update server; -u, --http and --https choose another.
#define UPDATE_HOST "update.vexalind.net"
