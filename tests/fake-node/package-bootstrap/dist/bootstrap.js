// The entry script preferred when present. It runs the same program; the record's
// "entry" field (this file's path) tells which script was started.
require("./index.js");
