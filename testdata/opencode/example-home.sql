-- The opencode store of the sample home (examples/home/.local/share/opencode/opencode.db):
--   sqlite3 opencode.db < example-home.sql
-- The part layout as current opencode keeps it, with its empty session_message table.
PRAGMA page_size=1024;
CREATE TABLE project(id TEXT PRIMARY KEY, worktree TEXT NOT NULL, time_created INTEGER NOT NULL);
CREATE TABLE session(id TEXT PRIMARY KEY, project_id TEXT NOT NULL, parent_id TEXT, slug TEXT NOT NULL,
  directory TEXT NOT NULL, title TEXT NOT NULL, version TEXT NOT NULL, time_created INTEGER NOT NULL,
  time_updated INTEGER NOT NULL);
CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,
  time_updated INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,
  time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, type TEXT NOT NULL,
  time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL, seq INTEGER NOT NULL);
CREATE INDEX message_session_time_created_id_idx ON message(session_id, time_created, id);
CREATE INDEX part_message_id_id_idx ON part(message_id, id);

INSERT INTO project VALUES('prj_weather', '/Users/demo/weather-cli', 1746090000000);
INSERT INTO session VALUES
  ('ses_demo_main', 'prj_weather', NULL, 'fix-units', '/Users/demo/weather-cli', 'Fix the unit conversion', '1.0.0',
   1746090000000, 1746090090000),
  ('ses_demo_child', 'prj_weather', 'ses_demo_main', 'find-tests', '/Users/demo/weather-cli',
   'Find the conversion tests', '1.0.0', 1746090030000, 1746090040000);

INSERT INTO message VALUES
  ('msg_01', 'ses_demo_main', 1746090001000, 1746090001000,
   '{"role":"user","time":{"created":1746090001000},"agent":"build"}'),
  ('msg_02', 'ses_demo_main', 1746090002000, 1746090020000,
   '{"role":"assistant","modelID":"demo-model-large","providerID":"demo","path":{"cwd":"/Users/demo/weather-cli"}}'),
  ('msg_03', 'ses_demo_main', 1746090060000, 1746090060000,
   '{"role":"user","time":{"created":1746090060000},"agent":"build"}'),
  ('msg_04', 'ses_demo_main', 1746090061000, 1746090090000,
   '{"role":"assistant","modelID":"demo-model-large","providerID":"demo"}'),
  ('msg_05', 'ses_demo_child', 1746090031000, 1746090031000, '{"role":"user"}'),
  ('msg_06', 'ses_demo_child', 1746090032000, 1746090040000,
   '{"role":"assistant","modelID":"demo-model-small","providerID":"demo"}');

INSERT INTO part VALUES
  ('prt_01', 'msg_01', 'ses_demo_main', 1746090001000, 1746090001000,
   '{"type":"text","text":"The forecast shows 300 degrees for London. Fix the Kelvin conversion."}'),
  ('prt_02', 'msg_02', 'ses_demo_main', 1746090002000, 1746090002000, '{"type":"step-start"}'),
  ('prt_03', 'msg_02', 'ses_demo_main', 1746090003000, 1746090005000,
   '{"type":"tool","tool":"grep","callID":"call_grep_1","state":{"status":"completed","input":{"pattern":"kelvin","path":"src"},"output":"src/units.ts:12: return k * 1.8 - 459.67","title":"kelvin"}}'),
  ('prt_04', 'msg_02', 'ses_demo_main', 1746090006000, 1746090008000,
   '{"type":"tool","tool":"edit","callID":"call_edit_1","state":{"status":"completed","input":{"filePath":"/Users/demo/weather-cli/src/units.ts","oldString":"k * 1.8 - 459.67","newString":"k - 273.15"},"output":"Edit applied successfully."}}'),
  ('prt_05', 'msg_02', 'ses_demo_main', 1746090009000, 1746090009000,
   '{"type":"text","text":"The conversion treated Kelvin as Fahrenheit; it now subtracts 273.15."}'),
  ('prt_06', 'msg_03', 'ses_demo_main', 1746090060000, 1746090060000, '{"type":"text","text":"Run the tests."}'),
  ('prt_07', 'msg_04', 'ses_demo_main', 1746090062000, 1746090080000,
   '{"type":"tool","tool":"bash","callID":"call_bash_1","state":{"status":"error","input":{"command":"npm test","description":"Run the test suite"},"output":"1 failing: converts 0 K"}}'),
  ('prt_08', 'msg_04', 'ses_demo_main', 1746090085000, 1746090085000,
   '{"type":"text","text":"One test still expects the old formula; it needs updating too."}'),
  ('prt_09', 'msg_05', 'ses_demo_child', 1746090031000, 1746090031000,
   '{"type":"text","text":"Find the tests that cover the unit conversion."}'),
  ('prt_10', 'msg_06', 'ses_demo_child', 1746090033000, 1746090035000,
   '{"type":"tool","tool":"glob","callID":"call_glob_1","state":{"status":"completed","input":{"pattern":"test/**/units*"},"output":"test/units.test.ts"}}'),
  ('prt_11', 'msg_06', 'ses_demo_child', 1746090036000, 1746090036000,
   '{"type":"text","text":"The conversion tests are in test/units.test.ts."}');
VACUUM;
