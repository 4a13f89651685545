# in tools/cache.c
# The plan meets a directory's entries in the reverse of the walk's order,
# so a link and its target are met the other way round.
s/      Entry \*e = &d->entries\[k\];/      Entry *e = \&d->entries[d->count - 1 - k];/
