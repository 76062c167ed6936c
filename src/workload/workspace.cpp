// Placeholder until this unit is written.
#include "workload/workspace.h"
#include "fatal.h"
int64_t g_ncores = 1;
Workspace* g_ws;
void create_workspaces() { g_ws = static_cast<Workspace*>(alloc_aligned(g_ncores * sizeof(Workspace))); }
void release_workspaces() {}
