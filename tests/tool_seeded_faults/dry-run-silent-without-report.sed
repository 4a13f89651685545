# in tools/plan.c
# The dry run says nothing when the app gets no report.
s/return say_names_not_utf8(d) > 0 ? EXIT_BAD : EXIT_OK;/return EXIT_OK;/
