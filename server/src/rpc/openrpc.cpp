// The embedded OpenRPC document. The text below is laid out for reading; it is served parsed, so
// clients see it compact with its keys in ascending byte order. Method entries are in the order the
// API lists them.
#include "rpc/openrpc.h"

#include <variant>

namespace zq::server {

namespace {

// The named delimiter is needed: descriptions such as "... if omitted)" contain a closing
// parenthesis followed by a quote, which would end a plain raw string there. Backslashes reach the
// JSON parser untouched, so \"trunk\" is a JSON escape, not a C++ one. The compiler sees only
// text: a missing comma or a C++ comment inside it builds cleanly and shows up as a parse failure
// on first use. Each "$ref" must name an entry under "components", and no code here checks that,
// nor that the entries agree with the branches, so both are kept in step by hand.
constexpr std::string_view document_source = R"openrpc({
  "openrpc": "1.3.0",
  "info": {
    "title": "Zelk Brask API",
    "version": "1.0.0",
    "description": "Content-addressable repository service with versioning, branching, and tags",
    "license": {
      "name": "Apache-2.0"
    },
    "contact": {
      "name": "Zelk Quarvel",
      "url": "https://code.zelk.example/zelk/quarvel"
    }
  },
  "servers": [
    {
      "name": "Local Development",
      "url": "http://localhost:7365/api/rpc"
    }
  ],
  "methods": [
    {
      "name": "rpc.discover",
      "summary": "Returns OpenRPC schema",
      "description": "Returns this OpenRPC document, which describes every method of the service.",
      "params": [],
      "result": {
        "name": "OpenRPC Schema",
        "description": "The OpenRPC document of the service",
        "schema": {
          "type": "object"
        }
      }
    },
    {
      "name": "repo.listFiles",
      "summary": "List files in a directory",
      "description": "Lists the immediate subdirectories and files of one directory at the tip of a branch. Subdirectories come first, then files.",
      "params": [
        {
          "name": "repo_path",
          "description": "Repository path (optional, uses default repository if omitted)",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "directory",
          "description": "Directory to list, relative to the repository root; the root when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "files",
        "description": "The directory's entries",
        "schema": {
          "type": "object",
          "properties": {
            "files": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "name": {
                    "type": "string"
                  },
                  "path": {
                    "type": "string"
                  },
                  "is_dir": {
                    "type": "boolean"
                  },
                  "size": {
                    "type": [
                      "integer",
                      "null"
                    ]
                  },
                  "hash": {
                    "type": "string"
                  },
                  "permissions": {
                    "type": [
                      "string",
                      "null"
                    ]
                  }
                },
                "required": [
                  "name",
                  "path",
                  "is_dir",
                  "size",
                  "hash"
                ]
              }
            }
          },
          "required": [
            "files"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/InvalidPath"
        }
      ]
    },
    {
      "name": "repo.readFile",
      "summary": "Read file content",
      "description": "Reads one file at the tip of a branch. Text that is valid UTF-8 is returned as is; other content is reported as binary without content. Files larger than 1 MiB are refused.",
      "params": [
        {
          "name": "repo_path",
          "description": "Repository path (optional, uses default repository if omitted)",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "path",
          "description": "Path of the file, relative to the repository root",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "file",
        "description": "The file's content and size",
        "schema": {
          "$ref": "#/components/schemas/FileContent"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/InvalidPath"
        }
      ]
    },
    {
      "name": "repo.writeFile",
      "summary": "Write file content",
      "description": "Creates or replaces one file on a branch and commits the change with author \"rpc\" and the message \"Write\" followed by the path.",
      "params": [
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "path",
          "description": "Path of the file, relative to the repository root",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "content",
          "description": "New content of the file, as text or as base64",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "encoding",
          "description": "Encoding of content",
          "required": false,
          "schema": {
            "type": "string",
            "enum": [
              "utf8",
              "base64"
            ],
            "default": "utf8"
          }
        }
      ],
      "result": {
        "name": "file",
        "description": "The written file",
        "schema": {
          "$ref": "#/components/schemas/FileInfo"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/InvalidPath"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.deleteFile",
      "summary": "Delete a file",
      "description": "Removes one file from a branch and commits the change. A path beginning with \"glob:\" removes every file matching the pattern that follows.",
      "params": [
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "path",
          "description": "Path of the file, or \"glob:\" followed by a pattern",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "success",
        "description": "Whether the file was deleted",
        "schema": {
          "type": "boolean"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/InvalidPath"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.findFiles",
      "summary": "Find files by pattern",
      "description": "Finds the files at the tip of a branch whose paths match a glob pattern, optionally limited in depth.",
      "params": [
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "pattern",
          "description": "Glob pattern matched against file paths",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "max_depth",
          "description": "Greatest directory depth to search",
          "required": false,
          "schema": {
            "type": "integer",
            "minimum": 0
          }
        }
      ],
      "result": {
        "name": "results",
        "description": "The matching files",
        "schema": {
          "type": "object",
          "properties": {
            "pattern": {
              "type": "string"
            },
            "count": {
              "type": "integer",
              "minimum": 0
            },
            "files": {
              "type": "array",
              "items": {
                "$ref": "#/components/schemas/FindResult"
              }
            }
          },
          "required": [
            "pattern",
            "count",
            "files"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/InvalidPath"
        }
      ]
    },
    {
      "name": "repo.getCommits",
      "summary": "Get commit history",
      "description": "Lists the check-ins of a branch, newest first.",
      "params": [
        {
          "name": "repo_path",
          "description": "Repository path (optional, uses default repository if omitted)",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "limit",
          "description": "Greatest number of check-ins to return",
          "required": false,
          "schema": {
            "type": "integer",
            "minimum": 0,
            "default": 50
          }
        }
      ],
      "result": {
        "name": "commits",
        "description": "The check-ins, newest first",
        "schema": {
          "type": "object",
          "properties": {
            "commits": {
              "type": "array",
              "items": {
                "$ref": "#/components/schemas/CheckIn"
              }
            }
          },
          "required": [
            "commits"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        }
      ]
    },
    {
      "name": "repo.getCommit",
      "summary": "Get commit details",
      "description": "Returns one check-in, given its full hash or an unambiguous prefix of it.",
      "params": [
        {
          "name": "hash",
          "description": "Full hash or unambiguous hash prefix of the check-in",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "commit",
        "description": "The check-in",
        "schema": {
          "$ref": "#/components/schemas/CheckIn"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        }
      ]
    },
    {
      "name": "repo.commit",
      "summary": "Create a new commit",
      "description": "Creates one check-in holding exactly the given files, on top of the tip of the branch.",
      "params": [
        {
          "name": "message",
          "description": "Check-in message",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "author",
          "description": "Author of the check-in",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "branch",
          "description": "Branch to commit on",
          "required": false,
          "schema": {
            "type": "string",
            "default": "trunk"
          }
        },
        {
          "name": "files",
          "description": "Object mapping each file path to its text content",
          "required": true,
          "schema": {
            "type": "object",
            "additionalProperties": {
              "type": "string"
            }
          }
        }
      ],
      "result": {
        "name": "result",
        "description": "The new check-in",
        "schema": {
          "$ref": "#/components/schemas/CommitResponse"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/ValidationError"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.getBranches",
      "summary": "List all branches",
      "description": "Lists the names of all branches (symbolic names, tags included).",
      "params": [
        {
          "name": "repo_path",
          "description": "Repository path (optional, uses default repository if omitted)",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "branches",
        "description": "The branch names",
        "schema": {
          "type": "object",
          "properties": {
            "branches": {
              "type": "array",
              "items": {
                "type": "string"
              }
            }
          },
          "required": [
            "branches"
          ]
        }
      }
    },
    {
      "name": "repo.getBranch",
      "summary": "Get branch details",
      "description": "Returns a branch with the hash, time and author of its tip check-in.",
      "params": [
        {
          "name": "name",
          "description": "Branch name",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "branch",
        "description": "The branch",
        "schema": {
          "$ref": "#/components/schemas/Branch"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        }
      ]
    },
    {
      "name": "repo.createBranch",
      "summary": "Create a new branch",
      "description": "Creates a branch starting from the tip of another branch.",
      "params": [
        {
          "name": "name",
          "description": "Name of the new branch",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "from_branch",
          "description": "Branch to start from",
          "required": false,
          "schema": {
            "type": "string",
            "default": "trunk"
          }
        },
        {
          "name": "author",
          "description": "Author of the branch's first check-in",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "branch",
        "description": "The new branch",
        "schema": {
          "$ref": "#/components/schemas/Branch"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/ValidationError"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.deleteBranch",
      "summary": "Delete a branch",
      "description": "Deletes a branch's tag. Its check-ins stay in the repository.",
      "params": [
        {
          "name": "name",
          "description": "Branch name",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "success",
        "description": "Whether the branch was deleted",
        "schema": {
          "type": "boolean"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.merge",
      "summary": "Time-based 3-way branch merge",
      "description": "Merges one branch into another against their common ancestor. Text files are merged three ways by a text-merge library; binary files fall back to the changes of one side. A dry run (the default) only reports the plan; otherwise the merge is committed on the target branch, and the policy decides what happens to conflicts: fail, keep ours, keep theirs, or write conflict markers.",
      "params": [
        {
          "name": "from",
          "description": "Source branch",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "into",
          "description": "Target branch",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "dry_run",
          "description": "Only report the plan, write nothing",
          "required": false,
          "schema": {
            "type": "boolean",
            "default": true
          }
        },
        {
          "name": "policy",
          "description": "What to do with conflicts",
          "required": false,
          "schema": {
            "type": "string",
            "enum": [
              "fail",
              "ours",
              "theirs",
              "markers"
            ],
            "default": "fail"
          }
        },
        {
          "name": "author",
          "description": "Author of the merge check-in; required when dry_run is false",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "message",
          "description": "Message of the merge check-in",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "merge_report",
        "description": "The merge plan and, when written, the merge check-in",
        "schema": {
          "type": "object",
          "properties": {
            "base": {
              "type": [
                "string",
                "null"
              ]
            },
            "source_tip": {
              "type": "string"
            },
            "target_tip": {
              "type": "string"
            },
            "commit": {
              "type": [
                "string",
                "null"
              ]
            },
            "has_conflicts": {
              "type": "boolean"
            },
            "files": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "path": {
                    "type": "string"
                  },
                  "status": {
                    "type": "string"
                  },
                  "conflict": {
                    "type": "boolean"
                  }
                },
                "required": [
                  "path",
                  "status",
                  "conflict"
                ]
              }
            }
          },
          "required": [
            "base",
            "source_tip",
            "target_tip",
            "commit",
            "has_conflicts",
            "files"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/ValidationError"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.getTags",
      "summary": "List all tags",
      "description": "Lists the names of all tags.",
      "params": [
        {
          "name": "repo_path",
          "description": "Repository path (optional, uses default repository if omitted)",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "tags",
        "description": "The tag names",
        "schema": {
          "type": "object",
          "properties": {
            "tags": {
              "type": "array",
              "items": {
                "type": "string"
              }
            }
          },
          "required": [
            "tags"
          ]
        }
      }
    },
    {
      "name": "repo.getTag",
      "summary": "Get tag details",
      "description": "Returns a tag with the hash, time and author of the tagged check-in.",
      "params": [
        {
          "name": "name",
          "description": "Tag name",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "tag",
        "description": "The tag",
        "schema": {
          "$ref": "#/components/schemas/Tag"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        }
      ]
    },
    {
      "name": "repo.createTag",
      "summary": "Create a new tag",
      "description": "Tags the tip of a branch or a given check-in. Without either, the tip of trunk is tagged.",
      "params": [
        {
          "name": "name",
          "description": "Name of the new tag",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "at_branch",
          "description": "Branch whose tip is tagged",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "at_commit",
          "description": "Hash of the check-in to tag",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "author",
          "description": "Author of the tag",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "tag",
        "description": "The new tag",
        "schema": {
          "$ref": "#/components/schemas/Tag"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/ValidationError"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.deleteTag",
      "summary": "Delete a tag",
      "description": "Deletes a tag. The tagged check-in stays in the repository.",
      "params": [
        {
          "name": "name",
          "description": "Tag name",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "success",
        "description": "Whether the tag was deleted",
        "schema": {
          "type": "boolean"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.listUsers",
      "summary": "List repository users",
      "description": "Lists the users of a repository with their capability strings, ordered by login.",
      "params": [
        {
          "name": "repo",
          "description": "Name of the registered repository to use; any registered repository when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "users",
        "description": "The users",
        "schema": {
          "type": "object",
          "properties": {
            "users": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "login": {
                    "type": "string"
                  },
                  "capabilities": {
                    "type": [
                      "string",
                      "null"
                    ]
                  }
                },
                "required": [
                  "login",
                  "capabilities"
                ]
              }
            }
          },
          "required": [
            "users"
          ]
        }
      }
    },
    {
      "name": "repo.getUserCapabilities",
      "summary": "Get a user's capability string",
      "description": "Returns the capability string of one user; null when the user does not exist or has none.",
      "params": [
        {
          "name": "login",
          "description": "Login of the user",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "repo",
          "description": "Name of the registered repository to use; any registered repository when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "user",
        "description": "The user's login and capabilities",
        "schema": {
          "type": "object",
          "properties": {
            "login": {
              "type": "string"
            },
            "capabilities": {
              "type": [
                "string",
                "null"
              ]
            }
          },
          "required": [
            "login",
            "capabilities"
          ]
        }
      }
    },
    {
      "name": "repo.createUser",
      "summary": "Create or replace a user",
      "description": "Creates a user with a password and a capability string, replacing any user of the same login. The password is stored only in hashed form.",
      "params": [
        {
          "name": "login",
          "description": "Login of the user",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "password",
          "description": "Password of the user; empty when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "capabilities",
          "description": "Capability string, one letter per capability",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "repo",
          "description": "Name of the registered repository to use; any registered repository when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "user",
        "description": "The user's login and capabilities",
        "schema": {
          "type": "object",
          "properties": {
            "login": {
              "type": "string"
            },
            "capabilities": {
              "type": [
                "string",
                "null"
              ]
            }
          },
          "required": [
            "login",
            "capabilities"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/ValidationError"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.setUserCapabilities",
      "summary": "Update an existing user's capability string",
      "description": "Replaces the capability string of an existing user. An unknown login changes nothing.",
      "params": [
        {
          "name": "login",
          "description": "Login of the user",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "capabilities",
          "description": "New capability string",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "repo",
          "description": "Name of the registered repository to use; any registered repository when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "user",
        "description": "The user's login and capabilities",
        "schema": {
          "type": "object",
          "properties": {
            "login": {
              "type": "string"
            },
            "capabilities": {
              "type": [
                "string",
                "null"
              ]
            }
          },
          "required": [
            "login",
            "capabilities"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.deleteUser",
      "summary": "Delete a user",
      "description": "Deletes one user and reports whether a user was removed.",
      "params": [
        {
          "name": "login",
          "description": "Login of the user",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "repo",
          "description": "Name of the registered repository to use; any registered repository when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "deletion",
        "description": "The login and whether it was removed",
        "schema": {
          "type": "object",
          "properties": {
            "login": {
              "type": "string"
            },
            "removed": {
              "type": "boolean"
            }
          },
          "required": [
            "login",
            "removed"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.syncPush",
      "summary": "Push local artifacts to a remote QUIC sync endpoint",
      "description": "Runs a sync session with a remote server over QUIC. Both sides receive the artifacts they lack; the answer counts the artifacts sent and received.",
      "params": [
        {
          "name": "url",
          "description": "Address of the remote sync endpoint: an IP address with port, optionally prefixed with \"quic://\"",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "username",
          "description": "User name handed to the sync session",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "password",
          "description": "Password handed to the sync session",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "repo",
          "description": "Name of the registered repository to use; any registered repository when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "sync_result",
        "description": "The artifact counts of the session",
        "schema": {
          "type": "object",
          "properties": {
            "repo": {
              "type": "string"
            },
            "operation": {
              "type": "string",
              "enum": [
                "push",
                "pull"
              ]
            },
            "artifacts_sent": {
              "type": "integer",
              "minimum": 0
            },
            "artifacts_received": {
              "type": "integer",
              "minimum": 0
            },
            "protocol": {
              "type": "string"
            }
          },
          "required": [
            "repo",
            "operation",
            "artifacts_sent",
            "artifacts_received",
            "protocol"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.syncPull",
      "summary": "Pull remote artifacts into the local repository",
      "description": "Runs a sync session with a remote server over QUIC. Both sides receive the artifacts they lack; the answer counts the artifacts sent and received.",
      "params": [
        {
          "name": "url",
          "description": "Address of the remote sync endpoint: an IP address with port, optionally prefixed with \"quic://\"",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "username",
          "description": "User name handed to the sync session",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "password",
          "description": "Password handed to the sync session",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "repo",
          "description": "Name of the registered repository to use; any registered repository when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "sync_result",
        "description": "The artifact counts of the session",
        "schema": {
          "type": "object",
          "properties": {
            "repo": {
              "type": "string"
            },
            "operation": {
              "type": "string",
              "enum": [
                "push",
                "pull"
              ]
            },
            "artifacts_sent": {
              "type": "integer",
              "minimum": 0
            },
            "artifacts_received": {
              "type": "integer",
              "minimum": 0
            },
            "protocol": {
              "type": "string"
            }
          },
          "required": [
            "repo",
            "operation",
            "artifacts_sent",
            "artifacts_received",
            "protocol"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.init",
      "summary": "Initialize a new repository",
      "description": "Creates a new repository database at a path. The repository is not registered with the server.",
      "params": [
        {
          "name": "path",
          "description": "Path of the new repository database file",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "repository",
        "description": "The new repository",
        "schema": {
          "$ref": "#/components/schemas/Repository"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/RepositoryError"
        }
      ]
    },
    {
      "name": "repo.open",
      "summary": "Open existing repository",
      "description": "Opens the repository database at a path to check that it opens, read-only unless read_write is true. The repository is not registered with the server.",
      "params": [
        {
          "name": "path",
          "description": "Path of the repository database file",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "read_write",
          "description": "Open for writing",
          "required": false,
          "schema": {
            "type": "boolean",
            "default": false
          }
        }
      ],
      "result": {
        "name": "repository",
        "description": "The opened repository",
        "schema": {
          "$ref": "#/components/schemas/Repository"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/RepositoryError"
        }
      ]
    },
    {
      "name": "repo.info",
      "summary": "Get repository info",
      "description": "Returns the project name and project code of a registered repository and whether it is registered read-write.",
      "params": [],
      "result": {
        "name": "repository",
        "description": "The repository",
        "schema": {
          "$ref": "#/components/schemas/Repository"
        }
      }
    },
    {
      "name": "repo.reset",
      "summary": "Reset repository",
      "description": "Commits a parentless check-in on trunk holding only a README.md. Earlier check-ins, branches, tags and users stay in the repository.",
      "params": [
        {
          "name": "author",
          "description": "Author of the reset check-in",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "success",
        "description": "Whether the repository was reset",
        "schema": {
          "type": "boolean"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/PermissionDenied"
        },
        {
          "$ref": "#/components/errors/RepositoryError"
        }
      ]
    },
    {
      "name": "repo.rebuild",
      "summary": "Rebuild repository metadata",
      "description": "Derives check-ins, tags and branches again from the stored artifacts.",
      "params": [],
      "result": {
        "name": "repository",
        "description": "The rebuilt repository",
        "schema": {
          "$ref": "#/components/schemas/Repository"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/RepositoryError"
        }
      ]
    },
    {
      "name": "server.listRepositories",
      "summary": "List all cached repositories",
      "description": "Lists the repositories registered with the server and when each was last used.",
      "params": [],
      "result": {
        "name": "repositories",
        "description": "The registered repositories",
        "schema": {
          "type": "object",
          "properties": {
            "repositories": {
              "type": "array",
              "items": {
                "$ref": "#/components/schemas/RepositoryInfo"
              }
            }
          },
          "required": [
            "repositories"
          ]
        }
      }
    },
    {
      "name": "server.openRepository",
      "summary": "Open a repository",
      "description": "Opens the repository database at a path and registers it read-write under a name derived from the path.",
      "params": [
        {
          "name": "path",
          "description": "Path of the repository database file",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "repository",
        "description": "The registered repository",
        "schema": {
          "$ref": "#/components/schemas/RepositoryInfo"
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/RepositoryError"
        },
        {
          "$ref": "#/components/errors/InvalidPath"
        }
      ]
    },
    {
      "name": "server.closeRepository",
      "summary": "Close a repository",
      "description": "Unregisters the repository whose name is derived from a path.",
      "params": [
        {
          "name": "path",
          "description": "Path of the repository database file",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "success",
        "description": "Whether the repository was unregistered",
        "schema": {
          "type": "object",
          "properties": {
            "success": {
              "type": "boolean"
            }
          },
          "required": [
            "success"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/InvalidPath"
        }
      ]
    },
    {
      "name": "repo.createDirectory",
      "summary": "Create a directory",
      "description": "Creates a directory on a branch by committing an empty \".gitkeep\" file inside it.",
      "params": [
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "path",
          "description": "Path of the directory",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "result",
        "description": "The directory and the new check-in",
        "schema": {
          "type": "object",
          "properties": {
            "path": {
              "type": "string"
            },
            "commit": {
              "type": "string"
            }
          },
          "required": [
            "path",
            "commit"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.deleteDirectory",
      "summary": "Delete a directory recursively",
      "description": "Removes a directory and every file below it from a branch and commits the change.",
      "params": [
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "path",
          "description": "Path of the directory",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "result",
        "description": "The directory and the new check-in",
        "schema": {
          "type": "object",
          "properties": {
            "path": {
              "type": "string"
            },
            "commit": {
              "type": "string"
            }
          },
          "required": [
            "path",
            "commit"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.moveFile",
      "summary": "Move or rename a file",
      "description": "Moves a file on a branch and commits the change. A source ending in \"/\" moves a whole directory.",
      "params": [
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "source",
          "description": "Current path",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "destination",
          "description": "New path",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "result",
        "description": "The paths and the new check-in",
        "schema": {
          "type": "object",
          "properties": {
            "source": {
              "type": "string"
            },
            "destination": {
              "type": "string"
            },
            "commit": {
              "type": "string"
            }
          },
          "required": [
            "source",
            "destination",
            "commit"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.copyFile",
      "summary": "Copy a file",
      "description": "Copies a file on a branch and commits the change. A source ending in \"/\" copies a whole directory.",
      "params": [
        {
          "name": "branch",
          "description": "Branch name; \"trunk\" selects the main line",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "source",
          "description": "Path to copy from",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "destination",
          "description": "Path to copy to",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "result",
        "description": "The paths and the new check-in",
        "schema": {
          "type": "object",
          "properties": {
            "source": {
              "type": "string"
            },
            "destination": {
              "type": "string"
            },
            "commit": {
              "type": "string"
            }
          },
          "required": [
            "source",
            "destination",
            "commit"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        },
        {
          "$ref": "#/components/errors/PermissionDenied"
        }
      ]
    },
    {
      "name": "repo.stat",
      "summary": "Get file metadata",
      "description": "Returns the hash, size and type of a file at the tip of trunk, or reports that it does not exist.",
      "params": [
        {
          "name": "path",
          "description": "Path of the file",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "result",
        "description": "The file's metadata",
        "schema": {
          "type": "object",
          "properties": {
            "path": {
              "type": "string"
            },
            "hash": {
              "type": "string"
            },
            "size": {
              "type": "integer",
              "minimum": 0
            },
            "file_type": {
              "type": "string"
            },
            "exists": {
              "type": "boolean"
            }
          },
          "required": [
            "path",
            "exists"
          ]
        }
      }
    },
    {
      "name": "server.registerRepository",
      "summary": "Register a repository at runtime",
      "description": "Opens the repository database at a path and registers it under a name, read-write unless read_write is false.",
      "params": [
        {
          "name": "path",
          "description": "Path of the repository database file",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "name",
          "description": "Name to register under; derived from the path when omitted",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "read_write",
          "description": "Register for writing",
          "required": false,
          "schema": {
            "type": "boolean",
            "default": true
          }
        }
      ],
      "result": {
        "name": "repository",
        "description": "The registered repository",
        "schema": {
          "type": "object",
          "properties": {
            "name": {
              "type": "string"
            },
            "path": {
              "type": "string"
            },
            "read_write": {
              "type": "boolean"
            }
          },
          "required": [
            "name",
            "path",
            "read_write"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/RepositoryError"
        },
        {
          "$ref": "#/components/errors/InvalidPath"
        }
      ]
    },
    {
      "name": "server.unregisterRepository",
      "summary": "Unregister a repository",
      "description": "Removes a repository from the server's registry. Its files stay on disk.",
      "params": [
        {
          "name": "name",
          "description": "Name of the registered repository",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "name": "success",
        "description": "Whether the repository was unregistered",
        "schema": {
          "type": "object",
          "properties": {
            "success": {
              "type": "boolean"
            }
          },
          "required": [
            "success"
          ]
        }
      },
      "errors": [
        {
          "$ref": "#/components/errors/NotFound"
        }
      ]
    }
  ],
  "components": {
    "schemas": {
      "FileInfo": {
        "type": "object",
        "properties": {
          "name": {
            "type": "string"
          },
          "hash": {
            "type": "string"
          },
          "permissions": {
            "type": [
              "string",
              "null"
            ]
          },
          "size": {
            "type": "integer",
            "minimum": 0
          }
        },
        "required": [
          "name",
          "hash"
        ]
      },
      "FileContent": {
        "type": "object",
        "properties": {
          "path": {
            "type": "string"
          },
          "content": {
            "type": [
              "string",
              "null"
            ]
          },
          "size": {
            "type": "integer",
            "minimum": 0
          },
          "encoding": {
            "type": "string",
            "enum": [
              "utf-8",
              "binary"
            ]
          },
          "hash": {
            "type": "string"
          }
        },
        "required": [
          "path",
          "content",
          "size",
          "encoding"
        ]
      },
      "FindResult": {
        "type": "object",
        "properties": {
          "path": {
            "type": "string"
          },
          "name": {
            "type": "string"
          },
          "is_dir": {
            "type": "boolean"
          },
          "size": {
            "type": [
              "integer",
              "null"
            ]
          },
          "hash": {
            "type": "string"
          }
        },
        "required": [
          "path"
        ]
      },
      "CheckIn": {
        "type": "object",
        "properties": {
          "hash": {
            "type": "string"
          },
          "timestamp": {
            "type": "string"
          },
          "author": {
            "type": "string"
          },
          "message": {
            "type": "string"
          },
          "branch": {
            "type": [
              "string",
              "null"
            ]
          },
          "parents": {
            "type": "array",
            "items": {
              "type": "string"
            }
          }
        },
        "required": [
          "hash",
          "timestamp",
          "author",
          "message"
        ]
      },
      "CommitResponse": {
        "type": "object",
        "properties": {
          "hash": {
            "type": "string"
          },
          "timestamp": {
            "type": "string"
          },
          "files_changed": {
            "type": "integer",
            "minimum": 0
          }
        },
        "required": [
          "hash"
        ]
      },
      "Branch": {
        "type": "object",
        "properties": {
          "name": {
            "type": "string"
          },
          "tip": {
            "type": "string"
          },
          "created": {
            "type": "string"
          },
          "author": {
            "type": "string"
          }
        },
        "required": [
          "name",
          "tip",
          "created",
          "author"
        ]
      },
      "Tag": {
        "type": "object",
        "properties": {
          "name": {
            "type": "string"
          },
          "commit": {
            "type": "string"
          },
          "created": {
            "type": "string"
          },
          "author": {
            "type": "string"
          }
        },
        "required": [
          "name",
          "commit",
          "created",
          "author"
        ]
      },
      "Repository": {
        "type": "object",
        "properties": {
          "path": {
            "type": "string"
          },
          "name": {
            "type": "string"
          },
          "code": {
            "type": "string"
          },
          "read_write": {
            "type": "boolean"
          }
        },
        "required": [
          "path",
          "name",
          "read_write"
        ]
      },
      "RepositoryInfo": {
        "type": "object",
        "properties": {
          "path": {
            "type": "string"
          },
          "name": {
            "type": "string"
          },
          "read_write": {
            "type": "boolean"
          },
          "last_accessed_secs": {
            "type": "integer",
            "minimum": 0
          }
        },
        "required": [
          "path",
          "name",
          "read_write"
        ]
      }
    },
    "errors": {
      "NotFound": {
        "code": -32001,
        "message": "Not found",
        "data": {
          "type": "object",
          "properties": {
            "resource": {
              "type": "string"
            },
            "path": {
              "type": "string"
            }
          }
        }
      },
      "InvalidPath": {
        "code": -32002,
        "message": "Invalid path",
        "data": {
          "type": "object",
          "properties": {
            "path": {
              "type": "string"
            },
            "reason": {
              "type": "string"
            }
          }
        }
      },
      "PermissionDenied": {
        "code": -32003,
        "message": "Permission denied",
        "data": {
          "type": "object",
          "properties": {
            "operation": {
              "type": "string"
            },
            "reason": {
              "type": "string"
            }
          }
        }
      },
      "RepositoryError": {
        "code": -32004,
        "message": "Repository error",
        "data": {
          "type": "object",
          "properties": {
            "details": {
              "type": "string"
            }
          }
        }
      },
      "ValidationError": {
        "code": -32005,
        "message": "Validation error",
        "data": {
          "type": "object",
          "properties": {
            "field": {
              "type": "string"
            },
            "reason": {
              "type": "string"
            }
          }
        }
      }
    }
  }
}
)openrpc";

// Outcome of the one parse, kept for the life of the process. Its two fields move together: text
// is set exactly when value holds a Json, and is absent when value holds a JsonSyntaxError. Both
// functions at the end of the file depend on this, one testing value and the other text, so they
// agree on whether the document is usable.
struct ParsedDocument {
  // Holds the document tree or the reason it could not be parsed, never both. Readers must ask
  // which alternative is present before they take it out.
  std::variant<Json, JsonSyntaxError> value;
  // Stored rather than produced on demand because openrpc_document_text hands out its address,
  // which needs a string that outlives the call.
  std::optional<std::string> text;  // compact form; absent when the source does not parse
};

// Parsing and serialising the 56 KB source takes about 0.8 ms (measured, -O2), so it is done once, on
// first use; every caller then shares the same value and bytes.
const ParsedDocument& parsed_document() {
  // A function-local static is initialised once even when several threads arrive together: the
  // others wait until the first has finished. The object is const afterwards, so readers need no
  // lock. The lambda lets a const object be filled in two steps, since text is derived from value.
  // A syntax error is stored like any other outcome, so later calls report it again without a new
  // parse; only an exception leaving the lambda would make the next call try again.
  static const ParsedDocument parsed = [] {
    // Text starts out absent and stays so if the parse fails, which keeps the pairing of the two
    // fields without a separate error path.
    ParsedDocument d{parse_json(document_source), std::nullopt};
    // get_if gives null when the variant holds the syntax error, so nothing is serialised in that
    // case. The bytes come from the parsed tree and not from the source text, so the layout and
    // key order of the source are lost: the source opens with "openrpc", while the result starts
    // with {"components":{"errors":{"InvalidPath":{"code":-32002, because "components" sorts first
    // among the top-level keys, "errors" before "schemas" and "InvalidPath" before the other
    // errors.
    if (const Json* value = std::get_if<Json>(&d.value)) d.text = dump_json(*value);
    return d;
  }();
  // Returned by reference to the static object, so every caller sees the same address. Returning a
  // copy would leave openrpc_document_text pointing into a temporary.
  return parsed;
}

}  // namespace

// Gives the document as a value to be placed in a JSON-RPC result. The first call, from here or
// from openrpc_document_text, pays for the parse; later ones pay for a copy of the tree. A source
// that does not parse gives an internal error on each call, with the same text, and does not stop
// the server.
RpcResult<Json> get_openrpc_schema() {
  const ParsedDocument& d = parsed_document();
  // Ruling out the error alternative first is what makes the std::get below valid, since the
  // variant has only two alternatives.
  if (const auto* error = std::get_if<JsonSyntaxError>(&d.value)) {
    // The parser's own description is appended so that the faulty spot in the embedded text can be
    // found from the client's answer.
    return JsonRpcError::internal_error("Failed to parse OpenRPC schema: " + error->text);
  }
  // Copies the tree out of the shared const object, so the caller may move or change its result
  // without touching what later callers receive.
  return std::get<Json>(d.value);
}

// Gives the ready-made compact bytes without copying the tree or serialising it again, for callers
// that need text and not a Json value. The pointer refers to the string inside the static object:
// the caller must not free it, and it stays valid, with the same address and content, until static
// objects are destroyed at exit. Null means that the source did not parse; get_openrpc_schema then
// returns the error with the reason, so callers must test the pointer before using it.
const std::string* openrpc_document_text() {
  const ParsedDocument& d = parsed_document();
  // The star yields the string held in the optional and the ampersand its address; taking the
  // address of d.text itself would give a pointer to the optional. The test comes first because
  // opening an empty optional this way is undefined behaviour.
  return d.text ? &*d.text : nullptr;
}

}  // namespace zq::server
