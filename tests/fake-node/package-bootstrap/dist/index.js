// Same program as ../../package/dist/index.js; this folder only adds dist/bootstrap.js beside it.
require("../../package/dist/index.js");
