'use strict';
// Starts the S3 test server (s3rver, from the folder named first) with the
// rest of the arguments, changed in one place: deleting an object leaves its
// folder in place.
//
// s3rver removes a folder that a delete has emptied. An upload into the same
// folder at that moment (restic writes its new lock while it removes the
// previous one, both under "locks/") makes the folder first and opens its
// file a moment later, by then in a folder that is gone; the write stream's
// error has no listener, and the whole server died of it. Empty folders hold
// no objects, so listings are unchanged.
const fsp = require('fs').promises;
const path = require('path');

const [packageDir, ...args] = process.argv.slice(2);
const FilesystemStore = require(path.join(packageDir, 'lib/stores/filesystem'));

FilesystemStore.prototype.deleteObject = async function deleteObject(bucket, key) {
  await Promise.all(
    ['object', 'object.md5', 'metadata.json'].map(resource =>
      fsp.unlink(this.getResourcePath(bucket, key, resource)).catch(err => {
        if (err.code !== 'ENOENT') throw err;
      }),
    ),
  );
};

const cli = path.join(packageDir, 'bin/s3rver.js');
process.argv = [process.argv[0], cli, ...args];
require(cli);
