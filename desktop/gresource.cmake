# Writes the GResource description of every file under DIST to OUT, paths
# relative to DIST under the prefix the shell serves from.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/kestiva/frontend\">\n")
foreach(f ${files})
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.tmp "${xml}")
file(RENAME ${OUT}.tmp ${OUT})
