// The rules live with their toolchain in the lint workspace.
export { default } from 'skiffdrop-page-lint';
