# in tools/cache.c
# What the purge takes out of a removal directory is recorded as a name of
# the scanned directory, so a link through the removal directory is judged
# by what it leads to before the purge.
s/if (slash != NULL) {/if (slash == name) {/
